// Built with -mavx (no FMA), chosen at run time.
#include "ode/adaptive/dense_lu_rows.hpp"

#include <cstring>
#include <utility>

namespace kr::ode::adaptive::dense_lu_rows {

#define KR_LU_LANE_BYTES 32
#define KR_LU_UPDATE_ROWS update_rows_avx
#define KR_LU_UPDATE_ROWS4 update_rows4_avx
#define KR_LU_UPDATE_PACKED4 update_packed4_avx
#define KR_LU_SETTLE4 settle4_avx
#define KR_LU_PACK pack_avx
#define KR_LU_ROWS_PER_GROUP rows_per_group_avx
#include "ode/adaptive/dense_lu_rows.inc"

std::size_t KR_LU_ROWS_PER_GROUP() { return 2 * kLanes; }

}  // namespace kr::ode::adaptive::dense_lu_rows
