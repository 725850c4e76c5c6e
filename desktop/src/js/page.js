// The page's entry module: imports every module of the page in the order in
// which their top-level code runs. Each module imports what it uses itself
// (and only from modules listed above it); this list fixes the order in
// which the areas add their listeners to the shared events, which decides
// the order those listeners are called in.
//
// The directive below makes the bundle strict as a whole: modules are strict,
// and the script built from them must run the same way.
'use strict';

import './events.js';
import './state.js';
import './core.js';
import './dialog_focus.js';
import './dragsort.js';
import './shell.js';
import './viewer.js';
import './thumbnails.js';
import './display.js';
import './lifecycle.js';
import './printing.js';
import './tabs.js';
import './page_operations.js';
import './settings.js';
import './security.js';
import './doctools.js';
import './redaction_report.js';
import './contextmenus.js';
import './modes.js';
import './overlays.js';
import './drawing.js';
import './annotations.js';
import './signature_pad.js';
import './forms.js';
import './merge.js';
import './split.js';
import './compress.js';
import './textlayer.js';
import './search.js';
import './objedit.js';
import './menus.js';
import './testing.js';
import './init.js';
