// The public header of the primitives library: every family's header.
#pragma once

#include "prims/core/prim_types.h"
#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_core.h"
#if __has_include("prims/core/prim_image.h")
#include "prims/core/prim_image.h"
#endif

// One public header per family, prims/<family>/prim_<family>.h.
#if __has_include("prims/vector/prim_vector.h")
#include "prims/vector/prim_vector.h"
#endif
#if __has_include("prims/power/prim_power.h")
#include "prims/power/prim_power.h"
#endif
#if __has_include("prims/tone/prim_tone.h")
#include "prims/tone/prim_tone.h"
#endif
#if __has_include("prims/lut/prim_lut.h")
#include "prims/lut/prim_lut.h"
#endif
#if __has_include("prims/border/prim_border.h")
#include "prims/border/prim_border.h"
#endif
#if __has_include("prims/conv/prim_conv.h")
#include "prims/conv/prim_conv.h"
#endif
#if __has_include("prims/threshold/prim_threshold.h")
#include "prims/threshold/prim_threshold.h"
#endif
#if __has_include("prims/deconv/prim_deconv.h")
#include "prims/deconv/prim_deconv.h"
#endif
#if __has_include("prims/bilateral/prim_bilateral.h")
#include "prims/bilateral/prim_bilateral.h"
#endif
#if __has_include("prims/gauss/prim_gauss.h")
#include "prims/gauss/prim_gauss.h"
#endif
#if __has_include("prims/warp/prim_warp.h")
#include "prims/warp/prim_warp.h"
#endif
#if __has_include("prims/demosaic/prim_demosaic.h")
#include "prims/demosaic/prim_demosaic.h"
#endif
#if __has_include("prims/render/prim_render.h")
#include "prims/render/prim_render.h"
#endif
