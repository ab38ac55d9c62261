/*
 * Turns a HistFactory combination XML, its channel files and the ROOT histograms they name into a
 * pyhf workspace. The documents are read first, then each channel is built in turn, while a shared
 * BuildState gathers the open files, the NormFactor settings and the Gamma constraints of the
 * statistical errors. Measurements come after the last channel, because they need all of those
 * settings. At the end alpha_ settings are renamed and the lists are sorted by name. The bin edge
 * function uses the same document reading and file search, but reads only the data histograms.
 */
#include "core/try.hpp"
#include "translate/histfactory/builder.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::translate::histfactory {
namespace fs = std::filesystem;
namespace {

// Any failure to get the status counts as absence, so a file in a folder that may not be entered
// is passed over like a missing one. A directory counts as present.
bool path_exists(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// The last component of `p` when it is a plain name.
std::optional<std::string> file_name_of(std::string_view p) {
  // Empty and "." parts are skipped, so "a/b/./" gives "b". A path whose last real part is ".."
  // names no file and gives nothing.
  std::optional<std::string> last;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(i, slash - i);
    if (!part.empty() && part != ".") last = std::string(part);
    i = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::string object_path(const std::string& name, const std::optional<std::string>& histo_path) {
  // An empty path counts as none, which avoids a leading slash: "dir" and "h" give "dir/h", "" and
  // "h" give "h".
  if (histo_path && !histo_path->empty()) return *histo_path + "/" + name;
  return name;
}

Result<root::Histogram> read_from(const std::string& resolved, const std::string& path_in_file, FileCache& cache) {
  // Keyed by the resolved path, so a file used by many samples is opened once per cache. A failed
  // open is not remembered.
  auto it = cache.find(fs::path(resolved));
  if (it == cache.end()) {
    auto opened = root::RootFile::open(resolved);
    if (!opened) return fail(root::to_core_error(opened.error(), Error::root_file, "opening " + resolved + ": "));
    it = cache.emplace(fs::path(resolved), std::move(*opened)).first;
  }
  auto h = it->second.get_histogram(path_in_file);
  if (!h) {
    return fail(root::to_core_error(h.error(), Error::root_file,
                                    "reading histogram '" + path_in_file + "' from " + resolved + ": "));
  }
  return std::move(*h);
}

struct Documents {
  CombinationXml combination;
  // In the order of the combination's inputs.
  std::vector<ChannelXml> channels;
};

Result<Documents> read_documents(const std::string& xml_path, const SearchFolders& folders) {
  Documents d;
  auto comb = parse_combination(xml_path);
  KR_TRY(comb);
  d.combination = std::move(*comb);
  for (const auto& input : d.combination.inputs) {
    // Polled once per channel file, so that a cancel need not wait for the whole list.
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    auto path = locate(folders, input, false, &Error::xml, "reading");
    KR_TRY(path);
    auto ch = parse_channel(*path);
    KR_TRY(ch);
    d.channels.push_back(std::move(*ch));
  }
  return d;
}


// Per-bin sums over the samples of a channel. Errors are added as squares, so the root of
// error_sq_sum is their sum in quadrature.
struct StatAccum {
  std::vector<double> nominal_sum;
  std::vector<double> error_sq_sum;
};

// The sums take their size from the first sample that has statistical errors. With sums for 4
// bins, a later sample with 6 would be written past their end, so the callers stop with this error
// instead.
Error accumulator_overrun(const std::string& channel, const std::string& sample, std::size_t bins,
                          std::size_t accumulated) {
  return Error::validation("sample '" + sample + "' of channel '" + channel + "' has " + std::to_string(bins) +
                           " statistical-error bins, but the channel's statistical errors were sized for " +
                           std::to_string(accumulated) + " bins by an earlier sample");
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool ieq_poisson(std::string_view s) {
  constexpr std::string_view kPoisson = "poisson";
  if (s.size() != kPoisson.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPoisson[i]) return false;
  }
  return true;
}

// The changed key moves unknown modifiers behind types whose names start with a letter before z.
std::string_view sort_type(const pyhf::Modifier& m) {
  const std::string_view t = pyhf::modifier_type_name(m);
  return t == "unknown" ? std::string_view("zzz_unknown") : t;
}

// A modifier without a name sorts first within its type. The view points into the modifier and
// lasts no longer than it does.
std::string_view sort_name(const pyhf::Modifier& m) {
  const std::string* n = pyhf::modifier_name(m);
  return n ? std::string_view(*n) : std::string_view();
}

// Carried from channel to channel. The folders and any_lumi must be set before the first channel
// is built.
struct BuildState {
  SearchFolders folders;
  FileCache cache;
  // The first setting seen for each NormFactor name; later ones must agree with it.
  std::map<std::string, NormFactorSetting> norm_factors;
  // Relative statistical error by parameter name, such as "staterror_SR[0]" for the first bin of
  // channel SR.
  std::map<std::string, double> gammas;
  bool any_lumi = false;
};

// The histogram holds errors relative to the nominal, and the product makes them absolute: 0.1 on
// a nominal of 50 gives 5. The bin counts must match, since both are walked with one index.
Result<std::vector<double>> scaled_histogram(const char* kind, const std::string& histo_name,
                                             const std::optional<std::string>& path,
                                             const std::optional<std::string>& file, const std::vector<double>& nominal,
                                             const std::string& channel, BuildState& st) {
  auto h = resolve_and_read_histogram(histo_name, path, file, st.folders, st.cache);
  KR_TRY(h);
  if (h->bin_content.size() != nominal.size()) {
    return fail(Error::xml(std::string(kind) + " histogram '" + histo_name + "' bin count mismatch: got=" +
                           std::to_string(h->bin_content.size()) + " expected=" + std::to_string(nominal.size()) +
                           " (channel=" + channel + ")"));
  }
  std::vector<double> out(nominal.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = h->bin_content[i] * nominal[i];
  return out;
}

// A channel's data histogram: its own file and path where it names them, else the channel's.
Result<root::Histogram> read_channel_data(const ChannelXml& ch, const SearchFolders& folders, FileCache& cache) {
  const auto& file = ch.data.input_file ? ch.data.input_file : ch.input_file;
  // Tested here although the resolver tests it too, because only here can the message name the
  // channel.
  if (!file) return fail(Error::xml("no InputFile specified for channel '" + ch.name + "' data histogram"));
  return resolve_and_read_histogram(ch.data.histo_name, ch.data.histo_path ? ch.data.histo_path : ch.histo_path, file,
                                    folders, cache);
}

// Reads the channel's histograms, turns its samples and modifiers into pyhf ones, zeroes small
// statistical errors and then derives the Gamma constraints from what remains. On failure the
// outputs and the state may be partly filled, so the caller has to give up the build.
Result<void> build_channel(const ChannelXml& ch, BuildState& st, pyhf::Channel& out_channel,
                           pyhf::Observation& out_obs) {
  auto data = read_channel_data(ch, st.folders, st.cache);
  KR_TRY(data);
  out_channel.name = ch.name;
  // One name for the whole channel: its samples share one statistical error parameter per bin,
  // whatever the XML calls the modifier.
  const std::string stat_name = "staterror_" + ch.name;

  for (const SampleXml& sx : ch.samples) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    // A sample's own path and file go before the channel's. The choice made here is in turn the
    // fallback for the sample's modifiers.
    const auto& path = sx.histo_path ? sx.histo_path : ch.histo_path;
    const auto& file = sx.input_file ? sx.input_file : ch.input_file;
    auto nominal_h = resolve_and_read_histogram(sx.histo_name, path, file, st.folders, st.cache);
    KR_TRY(nominal_h);
    pyhf::Sample sample;
    sample.name = sx.name;
    sample.data = nominal_h->bin_content;
    // Refers into the sample, so it must not be used once the sample has been moved into the
    // channel.
    const std::vector<double>& nominal = sample.data;
    const std::size_t n = nominal.size();

    // A pass of its own over the NormFactors: a conflict is found before any modifier histogram of
    // this sample is read.
    for (const ModifierXml& mx : sx.modifiers) {
      const auto* nf = std::get_if<modifier_xml::NormFactor>(&mx);
      if (!nf) continue;
      auto it = st.norm_factors.find(nf->name);
      if (it == st.norm_factors.end()) {
        st.norm_factors.emplace(nf->name, NormFactorSetting{nf->val, nf->low, nf->high});
        continue;
      }
      const NormFactorSetting& s = it->second;
      // Written as a negated "close enough", so that a NaN on either side counts as a difference
      // instead of slipping through.
      const auto differs = [](double a, double b) { return !(std::fabs(a - b) <= 1e-12); };
      if (differs(s.val, nf->val) || differs(s.low, nf->low) || differs(s.high, nf->high)) {
        using platform::plain_float;
        return fail(Error::validation("NormFactor '" + nf->name +
                                      "' has inconsistent settings across channels/samples (existing val/lo/hi = " +
                                      plain_float(s.val) + "/" + plain_float(s.low) + "/" + plain_float(s.high) +
                                      "; new = " + plain_float(nf->val) + "/" + plain_float(nf->low) + "/" +
                                      plain_float(nf->high) + ")"));
      }
    }

    // Needs a measurement with a luminosity error as well as the sample's flag. The name must stay
    // the one under which measurement_from_xml configures the parameter.
    if (sx.normalize_by_theory && st.any_lumi) sample.modifiers.push_back(pyhf::Lumi{"Lumi", std::nullopt});

    for (const ModifierXml& mx : sx.modifiers) {
      if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
      if (const auto* m = std::get_if<modifier_xml::NormFactor>(&mx)) {
        sample.modifiers.push_back(pyhf::NormFactor{m->name, std::nullopt});
      } else if (const auto* m = std::get_if<modifier_xml::OverallSys>(&mx)) {
        // High before low, the same order as for HistoSys below.
        sample.modifiers.push_back(pyhf::NormSys{m->name, {m->high, m->low}});
      } else if (const auto* m = std::get_if<modifier_xml::HistoSys>(&mx)) {
        // High and low fall back separately, so one may come from a file of its own while the
        // other uses the sample's.
        auto hi = resolve_and_read_histogram(m->histo_name_high, m->histo_path_high ? m->histo_path_high : path,
                                             m->input_file_high ? m->input_file_high : file, st.folders, st.cache);
        KR_TRY(hi);
        auto lo = resolve_and_read_histogram(m->histo_name_low, m->histo_path_low ? m->histo_path_low : path,
                                             m->input_file_low ? m->input_file_low : file, st.folders, st.cache);
        KR_TRY(lo);
        sample.modifiers.push_back(pyhf::HistoSys{m->name, {std::move(hi->bin_content), std::move(lo->bin_content)}});
      } else if (const auto* m = std::get_if<modifier_xml::ShapeSys>(&mx)) {
        std::vector<double> unc(n);
        if (m->histo_name) {
          auto scaled = scaled_histogram("ShapeSys", *m->histo_name, m->histo_path ? m->histo_path : path,
                                         m->input_file ? m->input_file : file, nominal, ch.name, st);
          KR_TRY(scaled);
          unc = std::move(*scaled);
        } else {
          // With no histogram the nominal is taken as a plain event count with error sqrt(n): 100
          // events give 10.
          for (std::size_t i = 0; i < n; ++i) unc[i] = std::sqrt(nominal[i]);
        }
        sample.modifiers.push_back(pyhf::ShapeSys{m->name, std::move(unc)});
      } else if (const auto* m = std::get_if<modifier_xml::ShapeFactor>(&mx)) {
        sample.modifiers.push_back(pyhf::ShapeFactor{m->name, std::nullopt});
      } else if (const auto* m = std::get_if<modifier_xml::StatError>(&mx)) {
        // Absolute errors from the first source there is: a named relative histogram, the stored
        // sums of squared weights, or the square root of the nominal.
        std::vector<double> err;
        if (m->histo_name) {
          auto scaled = scaled_histogram("StatError", *m->histo_name, m->histo_path ? m->histo_path : path,
                                         m->input_file ? m->input_file : file, nominal, ch.name, st);
          KR_TRY(scaled);
          err = std::move(*scaled);
        } else if (nominal_h->sumw2) {
          const auto& w2 = *nominal_h->sumw2;
          // Takes the shorter length to stay within both arrays. The error list can thus be
          // shorter than the sample, which is why the loops below take minimum lengths again.
          err.resize(std::min(n, w2.size()));
          // fmax turns a negative or NaN sum into 0 before the root is taken.
          for (std::size_t i = 0; i < err.size(); ++i) err[i] = std::sqrt(std::fmax(w2[i], 0.0));
        } else {
          err.resize(n);
          for (std::size_t i = 0; i < n; ++i) err[i] = std::sqrt(nominal[i]);
        }
        sample.modifiers.push_back(pyhf::StatError{stat_name, std::move(err)});
      }
    }
    out_channel.samples.push_back(std::move(sample));
  }

  // Statistical errors small against the threshold are dropped.
  const std::optional<double> given =
      ch.stat_error_config ? ch.stat_error_config->rel_error_threshold : std::optional<double>();
  // A threshold that is not given means 5 percent, whereas one given as zero or less switches the
  // dropping off.
  const double threshold = given.value_or(0.05);
  if (!given || *given > 0.0) {
    // The decision is made per bin on the sum over all samples, so it takes one pass to add up,
    // one to decide and one to write.
    std::map<std::string, StatAccum> accums;
    for (const auto& sample : out_channel.samples) {
      for (const auto& mod : sample.modifiers) {
        const auto* se = std::get_if<pyhf::StatError>(&mod);
        if (!se) continue;
        auto it = accums.find(se->name);
        if (it == accums.end()) {
          const std::size_t len = sample.data.size();
          it = accums.emplace(se->name, StatAccum{std::vector<double>(len, 0.0), std::vector<double>(len, 0.0)}).first;
        }
        StatAccum& acc = it->second;
        const std::size_t bins = std::min(se->data.size(), sample.data.size());
        if (bins > acc.nominal_sum.size()) return fail(accumulator_overrun(ch.name, sample.name, bins, acc.nominal_sum.size()));
        for (std::size_t i = 0; i < bins; ++i) {
          acc.nominal_sum[i] += sample.data[i];
          acc.error_sq_sum[i] += se->data[i] * se->data[i];
        }
      }
    }
    std::map<std::string, std::vector<bool>> masks;
    for (const auto& [name, acc] : accums) {
      std::vector<bool> mask(acc.nominal_sum.size());
      for (std::size_t i = 0; i < mask.size(); ++i) {
        // Nominals 40 and 60 with errors 2.4 and 3.2 give sqrt(16) / 100 = 0.04, which is dropped
        // at 0.05. Errors 3 and 4 give exactly 0.05 and stay, as the test is strict. A bin without
        // positive nominal gets 0 and is left alone.
        const double r = acc.nominal_sum[i] > 0.0 ? std::sqrt(acc.error_sq_sum[i]) / acc.nominal_sum[i] : 0.0;
        mask[i] = std::isfinite(r) && r > 0.0 && r < threshold;
      }
      masks.emplace(name, std::move(mask));
    }
    for (auto& sample : out_channel.samples) {
      for (auto& mod : sample.modifiers) {
        auto* se = std::get_if<pyhf::StatError>(&mod);
        if (!se) continue;
        // The lookup cannot miss, because the first pass made an entry for every StatError name in
        // the channel.
        const auto& mask = masks.at(se->name);
        const std::size_t bins = std::min(mask.size(), se->data.size());
        for (std::size_t i = 0; i < bins; ++i) {
          // Set to zero and not removed, so that the later bins keep their index.
          if (mask[i]) se->data[i] = 0.0;
        }
      }
    }
  }

  // Poisson-constrained statistical errors become Gamma constraints per bin.
  const std::string ctype = ch.stat_error_config ? ch.stat_error_config->constraint_type : std::string("Poisson");
  // Has to run after the dropping: a bin zeroed there in all samples has no error sum left and
  // gets no constraint. A channel without a StatErrorConfig counts as Poisson.
  if (ieq_poisson(ctype)) {
    std::optional<StatAccum> sums;
    for (const auto& sample : out_channel.samples) {
      for (const auto& mod : sample.modifiers) {
        const auto* se = std::get_if<pyhf::StatError>(&mod);
        if (!se || se->name != stat_name) continue;
        if (!sums) {
          // Sized separately from the sample and from its errors, which can be shorter; the
          // smaller of the two is the room for later samples.
          sums = StatAccum{std::vector<double>(sample.data.size(), 0.0), std::vector<double>(se->data.size(), 0.0)};
        }
        const std::size_t bins = std::min(se->data.size(), sample.data.size());
        const std::size_t room = std::min(sums->nominal_sum.size(), sums->error_sq_sum.size());
        if (bins > room) return fail(accumulator_overrun(ch.name, sample.name, bins, room));
        for (std::size_t i = 0; i < bins; ++i) {
          sums->nominal_sum[i] += sample.data[i];
          sums->error_sq_sum[i] += se->data[i] * se->data[i];
        }
      }
    }
    if (sums) {
      const std::size_t bins = std::min(sums->nominal_sum.size(), sums->error_sq_sum.size());
      for (std::size_t i = 0; i < bins; ++i) {
        const double nom = sums->nominal_sum[i];
        const double sq = sums->error_sq_sum[i];
        // Skips bins without nominal or error, which also keeps the division below away from zero.
        if (!(nom > 0.0 && sq > 0.0)) continue;
        const double r = std::sqrt(sq) / nom;
        // The index counts from 0. A nominal of 100 with a summed squared error of 25 stores 0.05.
        if (std::isfinite(r) && r > 0.0) st.gammas[stat_name + "[" + std::to_string(i) + "]"] = r;
      }
    }
  }

  out_obs.name = ch.name;
  // The data was read before the samples, so a missing data histogram fails the channel early; it
  // is handed over only now.
  out_obs.data = std::move(data->bin_content);
  return {};
}

// HistFactory calls the parameter of an OverallSys or HistoSys named X "alpha_X", and
// settings name it so; such a setting belongs to the modifier's parameter X. A name that
// is itself a modifier's name, or whose X names no such modifier, stays as written.
void rename_alpha_settings(pyhf::Workspace& ws) {
  // Every modifier name counts here, whatever its type, so a NormFactor really called "alpha_X"
  // keeps its setting.
  std::set<std::string> all_names;
  std::set<std::string> systematics;
  for (const auto& ch : ws.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& m : s.modifiers) {
        const std::string* n = pyhf::modifier_name(m);
        if (!n) continue;
        all_names.insert(*n);
        if (std::holds_alternative<pyhf::NormSys>(m) || std::holds_alternative<pyhf::HistoSys>(m)) systematics.insert(*n);
      }
    }
  }
  constexpr std::string_view kAlpha = "alpha_";
  for (auto& m : ws.measurements) {
    // The names as they stand, kept up to date as settings are renamed.
    std::multiset<std::string> taken;
    // A multiset, because a measurement may set the same name more than once.
    for (const auto& p : m.config.parameters) taken.insert(p.name);
    for (auto& p : m.config.parameters) {
      if (!p.name.starts_with(kAlpha) || all_names.contains(p.name)) continue;
      std::string stem = p.name.substr(kAlpha.size());
      // A stem already in use is not taken again. Of two settings "alpha_JES" the first becomes
      // "JES" and the second stays as it is.
      if (!systematics.contains(stem) || taken.contains(stem)) continue;
      // Erasing through the iterator removes one copy; erasing by key would forget the duplicates
      // as well.
      taken.erase(taken.find(p.name));
      taken.insert(stem);
      p.name = std::move(stem);
    }
  }
}

}  // namespace

SearchFolders search_folders(const std::string& xml_path, const std::optional<std::string>& basedir) {
  // The top folder is computed without the named one, so both remain available to the search.
  return SearchFolders{basedir, base_directory(xml_path, std::nullopt)};
}

std::string base_directory(const std::string& xml_path, const std::optional<std::string>& basedir) {
  if (basedir) return *basedir;
  const fs::path p(xml_path);
  // "cfg/top.xml" gives "cfg". A bare "top.xml" gives an empty folder, which join_to_base treats
  // as the working folder.
  if (xml_path.empty() || p == p.root_path()) return ".";
  return p.parent_path().string();
}

std::string join_to_base(const std::string& base, const std::string& path) {
  if (path.starts_with("/") || base.empty()) return path;
  return base.ends_with("/") ? base + path : base + "/" + path;
}

// Returns the first candidate that exists. The caller picks the kind of error through make and the
// start of its text through verb.
Result<std::string> locate(const SearchFolders& folders, const std::string& written, bool by_file_name,
                           Error (*make)(std::string), std::string_view verb) {
  // An absolute path is returned untested, so its absence shows up when it is opened. With
  // by_file_name it goes through the search, to allow a fallback to its bare name.
  if (written.starts_with("/") && !by_file_name) return written;
  // Without a named folder this is empty, and relative paths are looked up from the working
  // folder.
  const std::string first = folders.named.value_or("");
  std::vector<std::string> tried;
  const auto add = [&tried](std::string p) {
    if (std::find(tried.begin(), tried.end(), p) == tried.end()) tried.push_back(std::move(p));
  };
  // For "data/h.root" with named folder "base" and top folder "cfg" the order is base/data/h.root,
  // cfg/data/h.root, base/h.root, cfg/h.root. The last two are tried only with by_file_name.
  add(join_to_base(first, written));
  add(join_to_base(folders.top, written));
  if (by_file_name) {
    if (auto name = file_name_of(written)) {
      add(join_to_base(first, *name));
      add(join_to_base(folders.top, *name));
    }
  }
  for (const std::string& p : tried) {
    if (path_exists(p)) return p;
  }
  // A single candidate is returned even though it was not found, which leaves the error to whoever
  // opens it.
  if (tried.size() == 1) return tried.front();
  std::error_code ec;
  const std::string here = folders.named ? "the base folder " + (first.empty() ? std::string(".") : first)
                                         : "the working folder " + fs::current_path(ec).string();
  std::string text = std::string(verb) + " " + written + ": found neither from " + here +
                     " nor from the top file's folder " + (folders.top.empty() ? "." : folders.top) + " (looked for ";
  for (std::size_t i = 0; i < tried.size(); ++i) text += (i == 0 ? "" : ", ") + tried[i];
  return fail(make(text + ")"));
}

Result<root::Histogram> resolve_and_read_histogram(const std::string& histo_name,
                                                   const std::optional<std::string>& histo_path,
                                                   const std::optional<std::string>& input_file,
                                                   const SearchFolders& folders, FileCache& cache) {
  if (!input_file) return fail(Error::xml("no InputFile specified for histogram '" + histo_name + "'"));
  // Searched by bare file name too, so a histogram file named by a path from another machine is
  // found beside the XML.
  auto resolved = locate(folders, *input_file, true, &Error::root_file, "opening");
  KR_TRY(resolved);
  return read_from(*resolved, object_path(histo_name, histo_path), cache);
}

// Builds the parameter list in layers: ParamSettings, luminosity, NormFactors, Gamma constraints,
// constraint terms. The middle layers mostly fill what is still unset, while the constraint terms
// replace any constraint already there.
pyhf::Measurement measurement_from_xml(const MeasurementXml& m,
                                       const std::map<std::string, NormFactorSetting>& norm_factor_settings,
                                       const std::map<std::string, double>& gamma_constraints) {
  std::vector<pyhf::ParameterConfig> params;
  // The first setting of each name, by name: a search through the settings per name grew
  // with the square of a channel's bins (a Gamma constraint each).
  std::unordered_map<std::string, std::size_t> first_of;
  // The pointer leads into params and is invalid after the next push, which may move the elements.
  const auto find = [&params, &first_of](const std::string& name) -> pyhf::ParameterConfig* {
    const auto it = first_of.find(name);
    return it == first_of.end() ? nullptr : &params[it->second];
  };
  const auto push = [&params, &first_of](pyhf::ParameterConfig q) -> pyhf::ParameterConfig& {
    // emplace keeps the first index. A repeated name still gets its own entry in params, but the
    // later layers change only the first.
    first_of.emplace(q.name, params.size());
    params.push_back(std::move(q));
    return params.back();
  };
  for (const ParamSetting& s : m.param_settings) {
    for (const std::string& name : s.names) {
      pyhf::ParameterConfig q;
      q.name = name;
      // Without a value inits stays empty, which tells the later layers that they may fill it.
      if (s.value) q.inits = {*s.value};
      q.fixed = s.is_const;
      push(std::move(q));
    }
  }
  if (m.lumi_rel_err) {
    // The luminosity parameter is centred on the measurement's luminosity (1 when unset).
    // A zero error holds it there without a constraint, as ROOT builds it; any other error
    // that is not a positive width reaches the model's check of constraint widths.
    const bool held = *m.lumi_rel_err == 0.0;
    pyhf::ParameterConfig* p = find("Lumi");
    if (!p) p = &push(pyhf::ParameterConfig{.name = "Lumi"});
    if (p->auxdata.empty()) p->auxdata = {m.lumi};
    if (p->inits.empty()) p->inits = {m.lumi};
    if (held) {
      if (!p->constraint) p->constraint = pyhf::ConstraintSpec{"NoConstraint", std::nullopt};
    } else if (p->sigmas.empty()) {
      // The width is absolute: a luminosity of 2 with a relative error of 0.05 gives 0.1.
      p->sigmas = {m.lumi * *m.lumi_rel_err};
    }
  }
  for (const auto& [name, s] : norm_factor_settings) {
    if (pyhf::ParameterConfig* p = find(name)) {
      // A value given by a ParamSetting is the user's choice and stays.
      if (p->inits.empty()) p->inits = {s.val};
      // The bounds are set even where a ParamSetting exists, since those carry none.
      p->bounds = {{s.low, s.high}};
    } else {
      pyhf::ParameterConfig q;
      q.name = name;
      q.inits = {s.val};
      q.bounds = {{s.low, s.high}};
      push(std::move(q));
    }
  }
  for (const auto& [name, r] : gamma_constraints) {
    // This function can also be called with constraints that build_channel did not filter, so the
    // same test is made again.
    if (!(std::isfinite(r) && r > 0.0)) continue;
    if (pyhf::ParameterConfig* p = find(name)) {
      if (!p->constraint) p->constraint = pyhf::ConstraintSpec{"Gamma", r};
    } else {
      pyhf::ParameterConfig q;
      q.name = name;
      q.constraint = pyhf::ConstraintSpec{"Gamma", r};
      push(std::move(q));
    }
  }
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto trimmed = [&](std::string_view s) {
    const auto a = s.find_first_not_of(kSpace);
    if (a == std::string_view::npos) return std::string();
    return std::string(s.substr(a, s.find_last_not_of(kSpace) - a + 1));
  };
  for (const ConstraintTermXml& t : m.constraint_terms) {
    const std::string type = trimmed(t.constraint_type);
    for (const std::string& raw : t.names) {
      const std::string name = trimmed(raw);
      if (name.empty()) continue;
      if (pyhf::ParameterConfig* p = find(name)) {
        // Replaces a Gamma or NoConstraint set above; if several terms name one parameter, the
        // last one counts.
        p->constraint = pyhf::ConstraintSpec{type, t.rel_uncertainty};
      } else {
        pyhf::ParameterConfig q;
        q.name = name;
        q.constraint = pyhf::ConstraintSpec{type, t.rel_uncertainty};
        push(std::move(q));
      }
    }
  }
  return pyhf::Measurement{m.name, pyhf::MeasurementConfig{m.poi, std::move(params)}};
}

Result<pyhf::Workspace> from_xml_with_basedir(const std::string& xml_path, const std::optional<std::string>& basedir) {
  BuildState st;
  st.folders = search_folders(xml_path, basedir);
  auto docs = read_documents(xml_path, st.folders);
  KR_TRY(docs);
  // Must precede the channels, which read the flag. They are shared by all measurements, so one
  // measurement with a luminosity error is enough.
  for (const auto& m : docs->combination.measurements) st.any_lumi = st.any_lumi || m.lumi_rel_err.has_value();

  pyhf::Workspace ws;
  for (const ChannelXml& ch : docs->channels) {
    pyhf::Channel channel;
    pyhf::Observation obs;
    auto done = build_channel(ch, st, channel, obs);
    KR_TRY(done);
    ws.channels.push_back(std::move(channel));
    ws.observations.push_back(std::move(obs));
  }
  for (const auto& m : docs->combination.measurements) {
    // Each measurement receives the NormFactors and Gamma constraints of all channels, not only
    // those its settings mention.
    ws.measurements.push_back(measurement_from_xml(m, st.norm_factors, st.gammas));
  }
  ws.version = "1.0.0";
  // Needs the finished channels to know the modifier names, and comes before the sorting so that
  // parameters are ordered by their final names.
  rename_alpha_settings(ws);

  const auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  // Channels and observations were added in pairs under the same name, so two stable sorts by name
  // keep them at matching positions, even with duplicate names.
  std::stable_sort(ws.channels.begin(), ws.channels.end(), by_name);
  for (auto& ch : ws.channels) {
    for (auto& s : ch.samples) {
      std::stable_sort(s.modifiers.begin(), s.modifiers.end(), [](const pyhf::Modifier& a, const pyhf::Modifier& b) {
        // By type first, then by name; equal pairs keep their XML order.
        return std::tuple(sort_type(a), sort_name(a)) < std::tuple(sort_type(b), sort_name(b));
      });
    }
  }
  std::stable_sort(ws.observations.begin(), ws.observations.end(), by_name);
  std::stable_sort(ws.measurements.begin(), ws.measurements.end(), by_name);
  for (auto& m : ws.measurements) std::stable_sort(m.config.parameters.begin(), m.config.parameters.end(), by_name);
  return ws;
}

Result<std::unordered_map<std::string, std::vector<double>>> bin_edges_by_channel_from_xml_with_basedir(
    const std::string& xml_path, const std::optional<std::string>& basedir) {
  const SearchFolders folders = search_folders(xml_path, basedir);
  auto docs = read_documents(xml_path, folders);
  KR_TRY(docs);
  std::unordered_map<std::string, std::vector<double>> out;
  FileCache cache;
  for (const ChannelXml& ch : docs->channels) {
    auto h = read_channel_data(ch, folders, cache);
    KR_TRY(h);
    // If two channels share a name, the edges of the later one remain.
    out.insert_or_assign(ch.name, std::move(h->bin_edges));
  }
  return out;
}

}  // namespace kr::translate::histfactory
