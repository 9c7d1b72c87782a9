// The one-dimensional vector primitives, by group.
#pragma once

#if __has_include("prims/vector/prim_vector_memory.h")
#include "prims/vector/prim_vector_memory.h"
#endif
#if __has_include("prims/vector/prim_vector_ops.h")
#include "prims/vector/prim_vector_ops.h"
#endif
#if __has_include("prims/vector/prim_vector_scalar.h")
#include "prims/vector/prim_vector_scalar.h"
#endif
#if __has_include("prims/vector/prim_vector_random.h")
#include "prims/vector/prim_vector_random.h"
#endif
#if __has_include("prims/vector/prim_vector_sqrt.h")
#include "prims/vector/prim_vector_sqrt.h"
#endif
#if __has_include("prims/vector/prim_vector_convert.h")
#include "prims/vector/prim_vector_convert.h"
#endif
#if __has_include("prims/vector/prim_vector_complex_sum.h")
#include "prims/vector/prim_vector_complex_sum.h"
#endif
