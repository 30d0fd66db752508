// A small mutation fuzzer that drives LLVMFuzzerTestOneInput where libFuzzer is unavailable
// (the toolchain's clang cannot build this C++23 code). Seeds are the validation corpus;
// inputs are mutated by byte edits, token insertions and splices for a bounded time.
// Usage: graphql_fuzz_driver SECONDS [SEED]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Runs a single-threaded, in-process loop: each round derives an input from a seed or from the
// previous input, then hands it to the target. Building on the previous input lets edits pile up,
// while every fourth run goes back to a seed so the text does not drift into pure noise. The
// target's return value is ignored, so a failure shows only as the process dying, and the closing
// line prints only when that never happened.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMaxInput = 4096;
const char* kTokens[] = {"{", "}", "(", ")", "[", "]", "...", "on ", "fragment ", "query ", "mutation ", "subscription ",
                         "$v", ": ", "@skip(if: true)", "\"", "\"\"\"", "\\u{1F600}", "\\", "#c\n", "type ", "extend ",
                         "interface ", "union ", "= ", "|", "&", "!", "1.5e3", "-0", "null", "true", "enum ", "input ",
                         "directive @d on FIELD", "schema ", "implements ", "\xC3\xA9", "\xFF", "\r\n", ",", "__typename"};

// Makes one to four edits on its own copy of the text. The seed list must not be empty, because a
// splice indexes it even when pick returns 0; main ensures this by adding the schema.
std::string Mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  // Gives an index from 0 to n - 1. Zero is handled apart because n - 1 would wrap round to the
  // largest size_t.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    std::size_t at = pick(s.size() + 1);
    switch (pick(5)) {
      case 0: if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8)); break;
      case 1: s.insert(at, kTokens[pick(std::size(kTokens))]); break;
      case 2: if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256)); break;
      case 3: {
        const std::string& other = seeds[pick(seeds.size())];
        std::size_t from = pick(other.size());
        // The + 1 lets the piece reach the end of the seed; an empty seed gives pick(1) = 0 and
        // inserts nothing.
        s.insert(at, other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      default: {
        std::size_t from = pick(s.size());
        s.insert(at, s.substr(from, pick(s.size() - from + 1)));
      }
    }
  }
  // Splices can bring in long pieces of the schema or double the text, and later runs build on the
  // result, so growth is cut here.
  if (s.size() > kMaxInput) s.resize(kMaxInput);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 30;
  std::uint64_t seed = argc > 2 ? std::stoull(argv[2]) : std::random_device{}();
  std::ifstream in(std::string(QV_GRAPHQL_TESTDATA) + "/validation_corpus.json");
  std::vector<std::string> seeds = nlohmann::json::parse(in).get<std::vector<std::string>>();
  std::ifstream sdl(QV_DEVAPI_SCHEMA);
  std::stringstream ss;
  ss << sdl.rdbuf();
  seeds.push_back(ss.str());
  std::mt19937_64 rng(seed);
  // With the same seed and the same corpus and schema, the inputs come in the same order; the time
  // limit only changes how many are run.
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100; ++i, ++runs) {
      // base may refer to input itself. That works because Mutate takes its text by value, so the
      // copy exists before input is assigned.
      const std::string& base = (runs % 4 == 0 || input.empty()) ? seeds[rng() % seeds.size()] : input;
      input = Mutate(base, seeds, rng);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
  std::printf("%ld inputs, no failure\n", runs);
  return 0;
}
