// Records returned by the engine's operations, by area.
#pragma once
#include "renderer/types_text.h"
#include "renderer/types_pages.h"
#include "renderer/types_attachments.h"
#include "renderer/types_objects.h"
#include "renderer/types_drawing.h"
#include "renderer/types_annotations.h"
#include "renderer/types_forms.h"
#include "renderer/types_redact.h"
