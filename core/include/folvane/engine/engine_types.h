// Records returned by the engine's operations, by area.
#pragma once
#include "folvane/engine/types_annotations.h"
#include "folvane/engine/types_attachments.h"
#include "folvane/engine/types_drawing.h"
#include "folvane/engine/types_forms.h"
#include "folvane/engine/types_objects.h"
#include "folvane/engine/types_pages.h"
#include "folvane/engine/types_redact.h"
#include "folvane/engine/types_text.h"
