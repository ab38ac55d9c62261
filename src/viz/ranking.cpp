/*
 * Reads the ranking plot's five lists from JSON text through a single flat key table.
 */
#include "viz/ranking.hpp"

#include <string_view>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::translate::json {
template <>
struct RecordTraits<viz::ranking::RankingArtifact> {
  using T = viz::ranking::RankingArtifact;
  static constexpr std::string_view type_text = "struct RankingArtifact";
  // A row exists only by position: names[2] belongs with pull[2] and constraint[2]. Sorting or
  // filtering one list therefore means doing the same to the other four.
  static constexpr std::array fields = {required<&T::names>("names"), required<&T::delta_mu_up>("delta_mu_up"),
                                        required<&T::delta_mu_down>("delta_mu_down"), required<&T::pull>("pull"),
                                        required<&T::constraint>("constraint")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<ranking::RankingArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<ranking::RankingArtifact>(text, true, true);
}
}  // namespace kr::viz
