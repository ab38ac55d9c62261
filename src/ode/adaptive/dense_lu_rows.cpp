/*
 * Builds the baseline row updates from a shared body, parameterised by the macros set before its
 * inclusion.
 */
#include "ode/adaptive/dense_lu_rows.hpp"

#include <cstring>

namespace kr::ode::adaptive::dense_lu_rows {

// 16 bytes hold two doubles, against four in the AVX build.
#define KR_LU_LANE_BYTES 16
#define KR_LU_UPDATE_ROWS update_rows_portable
#define KR_LU_UPDATE_ROWS4 update_rows4_portable
#include "ode/adaptive/dense_lu_rows.inc"

}  // namespace kr::ode::adaptive::dense_lu_rows
