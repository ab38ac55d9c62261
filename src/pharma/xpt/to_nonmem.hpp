#pragma once
// A transport dataset (CDISC SDTM or ADaM) as a NONMEM event dataset, its columns found
// by name.

#include "core/error.hpp"
#include "pharma/nonmem/nonmem.hpp"
#include "pharma/xpt/xpt.hpp"

namespace kr::pharma::xpt {

Result<nonmem::NonmemDataset> xpt_to_nonmem(const XptDataset& dataset);

}  // namespace kr::pharma::xpt
