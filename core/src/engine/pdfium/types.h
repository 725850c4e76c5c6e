// Our own declarations of the PDFium types and records the engine uses,
// written from PDFium's public interface (fpdfview.h and friends). Handles are
// opaque pointers; records must match PDFium's layout exactly.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#define FOLVANE_PDFIUM_HANDLE(name) \
  struct name##_t__;                \
  using name = name##_t__*

FOLVANE_PDFIUM_HANDLE(FPDF_DOCUMENT);
FOLVANE_PDFIUM_HANDLE(FPDF_PAGE);
FOLVANE_PDFIUM_HANDLE(FPDF_PAGEOBJECT);
FOLVANE_PDFIUM_HANDLE(FPDF_PAGEOBJECTMARK);
FOLVANE_PDFIUM_HANDLE(FPDF_PATHSEGMENT);
FOLVANE_PDFIUM_HANDLE(FPDF_CLIPPATH);
FOLVANE_PDFIUM_HANDLE(FPDF_BITMAP);
FOLVANE_PDFIUM_HANDLE(FPDF_FONT);
FOLVANE_PDFIUM_HANDLE(FPDF_GLYPHPATH);
FOLVANE_PDFIUM_HANDLE(FPDF_TEXTPAGE);
FOLVANE_PDFIUM_HANDLE(FPDF_SCHHANDLE);
FOLVANE_PDFIUM_HANDLE(FPDF_PAGELINK);
FOLVANE_PDFIUM_HANDLE(FPDF_BOOKMARK);
FOLVANE_PDFIUM_HANDLE(FPDF_DEST);
FOLVANE_PDFIUM_HANDLE(FPDF_ACTION);
FOLVANE_PDFIUM_HANDLE(FPDF_LINK);
FOLVANE_PDFIUM_HANDLE(FPDF_ANNOTATION);
FOLVANE_PDFIUM_HANDLE(FPDF_ATTACHMENT);
FOLVANE_PDFIUM_HANDLE(FPDF_SIGNATURE);
FOLVANE_PDFIUM_HANDLE(FPDF_STRUCTTREE);
FOLVANE_PDFIUM_HANDLE(FPDF_STRUCTELEMENT);
FOLVANE_PDFIUM_HANDLE(FPDF_GLYPHPATH);
FOLVANE_PDFIUM_HANDLE(FPDF_PAGERANGE);
FOLVANE_PDFIUM_HANDLE(FPDF_JAVASCRIPT_ACTION);
FOLVANE_PDFIUM_HANDLE(FPDF_XOBJECT);
FOLVANE_PDFIUM_HANDLE(FPDF_FORMHANDLE);
#undef FOLVANE_PDFIUM_HANDLE

using FPDF_BOOL = int;
using FPDF_RESULT = int;
using FPDF_DWORD = unsigned long;
using FS_FLOAT = float;
using FPDF_WCHAR = unsigned short;
using FPDF_WIDESTRING = const FPDF_WCHAR*;
using FPDF_BYTESTRING = const char*;
using FPDF_STRING = const char*;
using FPDF_ANNOTATION_SUBTYPE = int;
using FPDF_ANNOT_APPEARANCEMODE = int;
using FPDF_OBJECT_TYPE = int;

struct FS_MATRIX {
  float a, b, c, d, e, f;
};

struct FS_RECTF {
  float left, top, right, bottom;
};

struct FS_SIZEF {
  float width, height;
};

struct FS_POINTF {
  float x, y;
};

struct FS_QUADPOINTSF {
  float x1, y1, x2, y2, x3, y3, x4, y4;
};

struct FPDF_FILEWRITE {
  int version;
  int (*WriteBlock)(FPDF_FILEWRITE* self, const void* data, unsigned long size);
};

struct FPDF_FILEACCESS {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buf,
                    unsigned long size);
  void* m_Param;
};

struct FPDF_IMAGEOBJ_METADATA {
  unsigned int width;
  unsigned int height;
  float horizontal_dpi;
  float vertical_dpi;
  unsigned int bits_per_pixel;
  int colorspace;
  int marked_content_id;
};

// Form-fill callbacks, version 1. We install no callbacks; PDFium checks each
// pointer before calling it. The trailing reserve keeps any read of later
// interface versions inside zeroed memory.
struct FPDF_FORMFILLINFO {
  int version;
  void* callbacks[15];  // Release .. FFI_DoGoToAction
  void* m_pJsPlatform;
  void* reserve[48];
};

}  // extern "C"

namespace folvane::pdfium {

// Error codes of FPDF_GetLastError.
inline constexpr unsigned long kErrSuccess = 0;
inline constexpr unsigned long kErrUnknown = 1;
inline constexpr unsigned long kErrFile = 2;
inline constexpr unsigned long kErrFormat = 3;
inline constexpr unsigned long kErrPassword = 4;
inline constexpr unsigned long kErrSecurity = 5;
inline constexpr unsigned long kErrPage = 6;

// Render flags.
inline constexpr int kRenderAnnot = 0x01;
inline constexpr int kRenderLcdText = 0x02;
inline constexpr int kRenderNoNativeText = 0x04;
inline constexpr int kRenderGrayscale = 0x08;
inline constexpr int kRenderReverseByteOrder = 0x10;
inline constexpr int kRenderPrinting = 0x800;

// Bitmap formats.
inline constexpr int kBitmapGray = 1;
inline constexpr int kBitmapBGR = 2;
inline constexpr int kBitmapBGRx = 3;
inline constexpr int kBitmapBGRA = 4;

// Page object types.
inline constexpr int kPageObjUnknown = 0;
inline constexpr int kPageObjText = 1;
inline constexpr int kPageObjPath = 2;
inline constexpr int kPageObjImage = 3;
inline constexpr int kPageObjShading = 4;
inline constexpr int kPageObjForm = 5;

// Save flags.
inline constexpr unsigned long kSaveIncremental = 1;
inline constexpr unsigned long kSaveNoIncremental = 2;
inline constexpr unsigned long kSaveRemoveSecurity = 3;

// Flatten flags (FLAT_NORMALDISPLAY / FLAT_PRINT).
inline constexpr int kFlatNormalDisplay = 0;
inline constexpr int kFlatPrint = 1;
// Results of FPDFPage_Flatten (FLATTEN_FAIL / FLATTEN_SUCCESS).
inline constexpr int kFlattenFail = 0;
inline constexpr int kFlattenSuccess = 1;

}  // namespace folvane::pdfium
