// Support for the constant-time check, which runs the primitives under valgrind memcheck with
// every secret input marked undefined: any branch or memory index that depends on a secret is
// then reported. Values that are public by design although computed from secrets (the matrix
// seed rho, sampled from by rejection) are marked defined where they are made. In normal builds
// the marking is nothing.
#pragma once

#if defined(QM_CT_CHECK)
#include <valgrind/memcheck.h>
#define QM_CT_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define QM_CT_PUBLIC(p, n) ((void)(p), (void)(n))
#endif
