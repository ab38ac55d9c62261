// Built with -mavx (no FMA), chosen at run time.
#include "ode/adaptive/dense_lu_rows.hpp"

#include <cstring>

namespace kr::ode::adaptive::dense_lu_rows {

#define KR_LU_LANE_BYTES 32
#define KR_LU_UPDATE_ROWS update_rows_avx
#define KR_LU_UPDATE_ROWS4 update_rows4_avx
#include "ode/adaptive/dense_lu_rows.inc"

}  // namespace kr::ode::adaptive::dense_lu_rows
