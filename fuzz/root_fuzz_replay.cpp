// Runs the ROOT fuzz target without libFuzzer, for the test suite: hand-built seed files
// (every block algorithm, nested directories, both layouts) and, for a few seconds,
// mutations of them (bit flips, byte overwrites, truncations, insertions) from a fixed seed.
// By hand, `root_file_fuzz_replay FILE...` replays inputs (for example a crash reproducer)
// and `--write-seeds DIR` writes the seeds as a libFuzzer corpus.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "root/root_builder.hpp"

// Feeds byte inputs to the shared fuzz entry point and ignores its return value, so a failure
// shows only when the process dies. compress_block() packs payloads, seeds() assembles them into
// files and bare records, and run() passes one input on. main() takes one of three paths: write
// the seeds, replay named files, or run the seeds once and then mutated copies until the time is
// up. The entry point picks a reader from the first byte modulo 5, so a seed's first byte matters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using kr::root::testing::Bytes;

// Returns one block: a header made from the tag, packed size and unpacked size, then the packed
// bytes. algo 0 is zlib, 1 xz, 2 LZ4 and anything else zstd. Each branch sizes data for the
// library's worst case, then cuts it to the length written.
Bytes compress_block(const Bytes& in, int algo) {
  Bytes data;
  const char* tag = "ZL";
  if (algo == 0) {
    uLongf n = compressBound(in.size());
    data.resize(n);
    compress2(data.data(), &n, in.data(), in.size(), 6);
    data.resize(n);
  } else if (algo == 1) {
    tag = "XZ";
    data.resize(lzma_stream_buffer_bound(in.size()));
    std::size_t pos = 0;
    lzma_easy_buffer_encode(1, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), data.data(), &pos, data.size());
    data.resize(pos);
  } else if (algo == 2) {
    tag = "L4";
    // The first 8 bytes stay zero and LZ4 writes after them; the packed size in the header counts
    // them, since data ends at 8 + n.
    data.assign(8 + LZ4_compressBound(static_cast<int>(in.size())), 0);
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(data.data() + 8),
                                       static_cast<int>(in.size()), static_cast<int>(data.size() - 8));
    data.resize(8 + n);
  } else {
    tag = "ZS";
    data.resize(ZSTD_compressBound(in.size()));
    data.resize(ZSTD_compress(data.data(), data.size(), in.data(), in.size(), 1));
  }
  Bytes out = kr::root::testing::block_header(tag, static_cast<std::uint32_t>(data.size()),
                                              static_cast<std::uint32_t>(in.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<Bytes> seeds() {
  using namespace kr::root::testing;
  std::vector<Bytes> out;
  // Pass -1 leaves the TH1D payload unpacked and 0 to 3 pack it, each in both layouts: 5 x 2 = 10
  // files.
  for (int algo = -1; algo < 4; ++algo) {
    for (bool large : {false, true}) {
      Th1Spec d;
      d.sumw2 = {1, 2, 3, 4, 5};
      Th1Spec f;
      f.is_double = false;
      f.edges = {0, 1, 2, 4};
      Bytes pd = th1_payload(d), pf = th1_payload(f);
      Entry hd{"hd", "TH1D", pd, std::nullopt, 1, {}};
      Entry hf{"hf", "TH1F", pf, std::nullopt, 1, {}};
      if (algo >= 0) {
        hd.payload = compress_block(pd, algo);
        // Keeps the unpacked size, which the length of the packed payload no longer gives.
        hd.obj_len = static_cast<std::uint32_t>(pd.size());
      }
      FileSpec spec;
      spec.large = large;
      spec.entries = {hd, Entry{"dir", "TDirectory", {}, std::nullopt, 1, {hf, hd}}};
      out.push_back(build_file(spec));
    }
  }
  // A tree with branches of several leaf classes, in a file and as a bare record.
  const Bytes tree = ttree_payload(
      20,
      [](BeWriter& w) {
        tbranch(w, "a", "a/I", "TLeafI", false, 0, 2, 3);
        tbranch(w, "u", "u/s", "TLeafS", true, 1000, 1, 2);
        tbranch(w, "v", "vector<double>", "TLeafElement", false, 8, 1, 1);
      },
      3);
  FileSpec with_tree;
  with_tree.entries = {Entry{"t", "TTree", tree, std::nullopt, 1, {}}};
  out.push_back(build_file(with_tree));
  Bytes bare = tree;
  // 3 % 5 = 3 selects the bare tree reader, and 3 & 8 = 0 leaves out its optional number.
  bare.insert(bare.begin(), 3);
  out.push_back(bare);
  // Direct payload and block inputs.
  Bytes th = th1_payload({});
  // 1 % 5 = 1 selects the histogram reader, and 1 & 4 = 0 makes it read the payload as TH1D.
  th.insert(th.begin(), 1);
  out.push_back(th);
  // Mode 2 is the block decoder; the bytes 0, 1 give an expected length of (0 * 256 + 1) * 16 =
  // 16, the size of payload.
  Bytes blocks = {2, 0, 1};
  Bytes payload(16, 7);
  for (int algo = 0; algo < 4; ++algo) {
    Bytes b = compress_block(payload, algo);
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  out.push_back(blocks);
  for (Bytes& s : out) {
    // Seeds that already carry mode 1, 2 or 3 must not be shifted, so the test on 'r' leaves them
    // alone. Mode 0 drops the added byte again before walking the file.
    if (s.size() > 0 && s[0] == 'r') s.insert(s.begin(), 0);  // mode byte: whole file
  }
  return out;
}

void run(const Bytes& b) { LLVMFuzzerTestOneInput(b.data(), b.size()); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option counts only when a value follows it; otherwise its text is taken as a file name.
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--write-seeds" && i + 1 < argc) {
      // Writes the hand-built seeds as a libFuzzer corpus.
      const std::string dir = argv[++i];
      const auto corpus = seeds();
      for (std::size_t k = 0; k < corpus.size(); ++k) {
        std::ofstream out(dir + "/seed_" + std::to_string(k), std::ios::binary);
        out.write(reinterpret_cast<const char*>(corpus[k].data()), static_cast<std::streamsize>(corpus[k].size()));
      }
      return 0;
    } else {
      files.push_back(a);
    }
  }
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      run(b);
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
  }
  const std::vector<Bytes> corpus = seeds();
  for (const Bytes& s : corpus) run(s);
  // The fixed seed repeats the same sequence of edits on each run; how far it gets depends on the
  // clock, read between inputs.
  std::mt19937_64 rng(20261217);
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t n = 0;
  while (std::chrono::steady_clock::now() < stop) {
    Bytes b = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // A truncation at offset 0 empties b; stopping there keeps the next rng() % b.size() from
    // dividing by zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 6) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 2: b.resize(at); break;
        case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        case 4: b[at] = (rng() & 1) ? 0xFF : 0x00; break;
        default:
          // Writes one random 32-bit word, lowest byte first; at the last three offsets it would
          // not fit, so this edit changes nothing.
          if (at + 4 <= b.size()) {
            const std::uint32_t v = static_cast<std::uint32_t>(rng());
            for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
          }
      }
    }
    run(b);
    ++n;
  }
  std::printf("ran %zu seeds and %llu mutated inputs\n", corpus.size(), static_cast<unsigned long long>(n));
  return 0;
}
