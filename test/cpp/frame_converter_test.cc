// The streams' channel mix and sample conversion.
#include "engine/frame_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each speaker is one bit, with the values Windows gives them in a channel mask, which is why the
// sides jump to 0x200. A layout lists them in channel order, and a 0 in it stands for a channel
// with no named speaker.
enum : uint32_t { FL = 0x1, FR = 0x2, FC = 0x4, LFE = 0x8, BL = 0x10, BR = 0x20, SL = 0x200, SR = 0x400 };
constexpr float k3dB = 0.70710678f;

struct MixCase {
  const char* name;
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
  std::vector<float> matrix;  // output by output, a gain per input
};
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class MixTest : public ::testing::TestWithParam<MixCase> {};

// The size must be fatal: the loop runs over the converter's gains and indexes the expected ones
// by the same number. Gain i belongs to output i / from.size() and input i % from.size().
TEST_P(MixTest, GainsOfEachOutput) {
  const MixCase& c = GetParam();
  const std::vector<float> m = mixMatrix(c.from, c.to);
  ASSERT_EQ(m.size(), c.matrix.size());
  for (size_t i = 0; i < m.size(); ++i) EXPECT_NEAR(m[i], c.matrix[i], 1e-6) << "gain " << i;
}

// 5.1 to stereo: each front side takes itself, the centre and its back at
// 1 : 0.7071 : 0.7071, scaled to sum to 1.
const float kSide = 1 / (1 + 2 * k3dB);

// With kSide = 1 / 2.4142 = 0.4142, a folded centre or back gets 0.7071 * 0.4142 = 0.2929, and
// 0.4142 + 2 * 0.2929 = 1. The mono case halves both stereo rows and adds them: 0.2071 for each
// front, 0.2929 for the centre, which is in both rows, and 0.1464 for each back, again 1 in sum.
// The LFE column stays 0 except where the output has an LFE of its own.
const MixCase kMixes[] = {
    {"StereoToMonoAverages", {FL, FR}, {FC}, {0.5f, 0.5f}},
    {"MonoToStereoCopies", {FC}, {FL, FR}, {1, 1}},
    {"StereoToFiveOneLeavesTheRestSilent", {FL, FR}, {FL, FR, FC, LFE, BL, BR}, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"FiveOneToStereo",
     {FL, FR, FC, LFE, BL, BR},
     {FL, FR},
     {kSide, 0, k3dB* kSide, 0, k3dB* kSide, 0, 0, kSide, k3dB* kSide, 0, 0, k3dB* kSide}},
    // Linux's 5.1 order, and the sides of 7.1 joining the backs of 5.1.
    {"LinuxFiveOneToStereo",
     {FL, FR, BL, BR, FC, LFE},
     {FL, FR},
     {kSide, 0, k3dB* kSide, 0, k3dB* kSide, 0, 0, kSide, 0, k3dB* kSide, k3dB* kSide, 0}},
    {"SevenOneToFiveOne",
     {FL, FR, FC, LFE, BL, BR, SL, SR},
     {FL, FR, FC, LFE, BL, BR},
     {1,      0, 0, 0, 0,    0, 0,    0, /**/ 0, 1, 0, 0, 0, 0,    0, 0,
      /**/ 0, 0, 1, 0, 0,    0, 0,    0, /**/ 0, 0, 0, 1, 0, 0,    0, 0,
      /**/ 0, 0, 0, 0, 0.5f, 0, 0.5f, 0, /**/ 0, 0, 0, 0, 0, 0.5f, 0, 0.5f}},
    {"FiveOneToMono",
     {FL, FR, FC, LFE, BL, BR},
     {FC},
     {0.5f * kSide, 0.5f * kSide, k3dB* kSide, 0, 0.5f * k3dB* kSide, 0.5f * k3dB* kSide}},
    {"UnnamedGoByIndex", {0, 0, 0}, {0, 0}, {1, 0, 0, 0, 1, 0}},
    {"UnnamedToMonoAverage", {0, 0, 0, 0}, {FC}, {0.25f, 0.25f, 0.25f, 0.25f}},
};

// The case name becomes part of the test's name, so gtest needs it unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Layouts, MixTest, ::testing::ValuesIn(kMixes),
                         [](const ::testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

// The converter works on raw bytes, so tests pack their samples in the machine's own byte order. A
// copy by memcpy avoids reading one type through a pointer to another.
template <class T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Inverse of bytesOf. The byte count must be a multiple of sizeof(T), since the vector's length is
// rounded down while the copy takes the full count.
template <class T>
std::vector<T> valuesOf(const std::vector<uint8_t>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(FrameConverter, FloatTo16BitRoundsAndClamps) {
  // The layouts are equal, but the sample formats differ, so this must not count as a plain copy.
  // With one channel, the number of samples is also the number of frames that convert takes.
  FrameConverter c({FC}, true, {FC}, false);
  EXPECT_FALSE(c.copies());
  // Samples are scaled by 32768. 1.0 gives 32768, one past the top, and is clamped to 32767, while
  // -1.0 fits exactly. 1/65536 gives 0.5 and must round away from zero to 1, its negative to -1.
  // -0.9999 gives -32764.7 and so -32765. NaN has no integer value and must come out as 0.
  const std::vector<float> in = {0.0f,  0.5f,         -0.5f,         1.0f,     -1.0f,        1.5f,
                                 -3.0f, 1.0f / 65536, -1.0f / 65536, -0.9999f, std::nanf("")};
  std::vector<uint8_t> out(in.size() * 2);
  c.convert(bytesOf(in).data(), static_cast<uint32_t>(in.size()), out.data());
  EXPECT_EQ(valuesOf<int16_t>(out),
            (std::vector<int16_t>{0, 16384, -16384, 32767, -32768, 32767, -32768, 1, -1, -32765, 0}));
}

TEST(FrameConverter, SixteenBitToFloatIsExact) {
  FrameConverter c({FL, FR}, false, {FL, FR}, true);
  const std::vector<int16_t> in = {-32768, 32767, 1, -1};
  std::vector<uint8_t> out(in.size() * 4);
  c.convert(bytesOf(in).data(), 2, out.data());
  const std::vector<float> got = valuesOf<float>(out);
  // Exact equality is right here: a float holds any 16-bit integer, and dividing by a power of two
  // changes just its exponent. So -32768 is exactly -1.0, and 32767 stays a little under 1.0.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(got[i], in[i] / 32768.0f);
}

TEST(FrameConverter, SameLayoutAndSamplesCopyAndSilenceIsZeros) {
  FrameConverter same({FL, FR}, false, {FL, FR}, false);
  EXPECT_TRUE(same.copies());
  const std::vector<int16_t> in = {1, 2, 3, 4};
  // The 0xAB fill shows up any byte that convert leaves unwritten, here and in the silent buffer
  // below.
  std::vector<uint8_t> out(8, 0xAB);
  same.convert(bytesOf(in).data(), 2, out.data());
  EXPECT_EQ(valuesOf<int16_t>(out), in);
  FrameConverter mix({FL, FR, FC, LFE, BL, BR}, true, {FL, FR}, true);
  std::vector<uint8_t> silent(3 * 8, 0xAB);
  // A null input stands for silence: the output's 3 frames of two floats, 24 bytes, must still be
  // written as zeros, even though this converter mixes rather than copies.
  mix.convert(nullptr, 3, silent.data());
  EXPECT_EQ(silent, std::vector<uint8_t>(24, 0));
}

TEST(FrameConverter, DefaultLayoutsAreAWavFilesOrder) {
  EXPECT_EQ(defaultSpeakers(1), (std::vector<uint32_t>{FC}));
  EXPECT_EQ(defaultSpeakers(6), (std::vector<uint32_t>{FL, FR, FC, LFE, BL, BR}));
  EXPECT_EQ(defaultSpeakers(8), (std::vector<uint32_t>{FL, FR, FC, LFE, BL, BR, SL, SR}));
  // A count with no default layout gives unnamed channels, one 0 for each, and mixMatrix then
  // pairs them by index as in UnnamedGoByIndex.
  EXPECT_EQ(defaultSpeakers(12), std::vector<uint32_t>(12, 0));
}

// The channel mix as docs/formats.md words it, read from the page itself, so
// that the page and the converter cannot part: its layouts table, its fold
// table, its mono rule and its 5.1 to stereo example. Each mix is checked by
// an impulse on each input channel in turn, for every sample format.
namespace doc {

// The page's speaker names, including ones such as FLC and TC that the enum above has no need of.
// A speaker the page names but this map lacks fails the test through bitOf.
const std::map<std::string, uint32_t> kBits = {
    {"FL", 0x1},     {"FR", 0x2},     {"FC", 0x4},     {"LFE", 0x8},    {"BL", 0x10},     {"BR", 0x20},
    {"FLC", 0x40},   {"FRC", 0x80},   {"BC", 0x100},   {"SL", 0x200},   {"SR", 0x400},    {"TC", 0x800},
    {"TFL", 0x1000}, {"TFC", 0x2000}, {"TFR", 0x4000}, {"TBL", 0x8000}, {"TBC", 0x10000}, {"TBR", 0x20000},
};

// Used for messages. 0 is an unnamed channel, and "?" marks a bit that kBits does not hold.
std::string nameOf(uint32_t bit) {
  for (const auto& [name, b] : kBits)
    if (b == bit) return name;
  return bit ? "?" : "unnamed";
}

std::string layoutName(const std::vector<uint32_t>& speakers) {
  std::string s;
  for (uint32_t b : speakers) s += (s.empty() ? "" : " ") + nameOf(b);
  return s;
}

// Strips spaces alone, not tabs or carriage returns. Text that is empty or all spaces must be
// caught first, as substr from npos would throw.
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The separator is matched before the parts are trimmed, so it may contain spaces itself, as ", "
// does. Empty parts are kept and the result has at least one part: "| a | b |" split by "|" gives
// "", "a", "b", "".
std::vector<std::string> split(const std::string& s, const std::string& by) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t next; (next = s.find(by, at)) != std::string::npos; at = next + by.size())
    parts.push_back(trim(s.substr(at, next - at)));
  parts.push_back(trim(s.substr(at)));
  return parts;
}

// An unknown name records a failure and yields 0 instead of throwing, so that the rest of the page
// is still read and its other faults are reported in the same run.
uint32_t bitOf(const std::string& name) {
  const auto it = kBits.find(name);
  if (it == kBits.end()) ADD_FAILURE() << "no such speaker in docs/formats.md: '" << name << "'";
  return it == kBits.end() ? 0 : it->second;
}

std::vector<uint32_t> speakersOf(const std::string& names, const std::string& by) {
  std::vector<uint32_t> bits;
  for (const std::string& n : split(names, by)) bits.push_back(bitOf(n));
  return bits;
}

struct Page {
  std::string text;
  // Lines are kept untrimmed, because table() compares a header with the whole line and the 5.1 to
  // stereo example is recognised by its indent.
  std::vector<std::string> lines;
  // The page's prose with its line breaks as spaces, for its sentences.
  std::string prose;
};

// A file that cannot be opened leaves the text empty and reports nothing here, so each test
// asserts that the text is not empty before it uses the page.
Page read() {
  Page page;
  std::ifstream f(VELORA_SOURCE_DIR "/docs/formats.md");
  std::stringstream all;
  all << f.rdbuf();
  page.text = all.str();
  std::istringstream in(page.text);
  for (std::string line; std::getline(in, line);) {
    page.lines.push_back(line);
    // Joining the trimmed lines with one space lets a sentence that wraps in the source be found
    // as one string. A blank line adds a second space, so a search cannot run across paragraphs
    // with single spaces.
    page.prose += (page.prose.empty() ? "" : " ") + trim(line);
  }
  return page;
}

// The rows of the table whose header row is `header`, as their cells.
std::vector<std::vector<std::string>> table(const Page& page, const std::string& header) {
  std::vector<std::vector<std::string>> rows;
  size_t i = 0;
  while (i < page.lines.size() && page.lines[i] != header) ++i;
  // Skips the header and the separator row under it, then reads up to the first line that does not
  // start with "|". If the header is not found, i is already past the end and the result is empty,
  // which the callers' size checks must catch.
  for (i += 2; i < page.lines.size() && page.lines[i].rfind("|", 0) == 0; ++i) {
    // The outer bars of a row produce an empty first and last part, which are cut off: "| FC |
    // dropped |" becomes "FC", "dropped". A row therefore has to end with a bar, or its last cell
    // is lost.
    std::vector<std::string> cells = split(page.lines[i], "|");
    rows.push_back(std::vector<std::string>(cells.begin() + 1, cells.end() - 1));
  }
  return rows;
}

// One choice of a fold row: its targets (each input to the target of the
// same place, or all to each), its gain, and what the output must have.
struct Choice {
  std::vector<uint32_t> targets;
  bool paired = false;
  float gain = 0;
  std::vector<uint32_t> needs;
};

// One row of the fold table. The choices are in order of preference, and the first whose needs the
// output meets is taken. monoInput, if the row has one, replaces them when the source has a single
// channel.
struct Fold {
  std::vector<uint32_t> inputs;
  bool dropped = false;
  bool onward = false;  // "(and on from there)": a target the output lacks folds again
  std::vector<Choice> choices;
  std::vector<Choice> monoInput;
};

// Reads one phrase of a rule. "FL, FR at 0.7071" is paired, so the row's first input goes to FL
// and its second to FR, while "FL and FR at 0.7071" sends each input to both. A phrase that does
// not parse returns an empty Choice, which routes nothing, after the failure is recorded.
Choice choiceOf(const std::string& words, size_t inputs) {
  static const std::regex form("^(.+) at ([0-9.]+)( where the output has (sides|backs))?$");
  std::smatch m;
  Choice c;
  if (!std::regex_match(words, m, form)) {
    ADD_FAILURE() << "a fold the test cannot read: '" << words << "'";
    return c;
  }
  const std::string targets = m[1];
  c.paired = targets.find(" and ") == std::string::npos && split(targets, ", ").size() > 1;
  c.targets = speakersOf(targets, c.paired ? ", " : " and ");
  if (c.paired && c.targets.size() != inputs) ADD_FAILURE() << "targets do not pair with the inputs: '" << words << "'";
  c.gain = std::stof(m[2]);
  // An explicit condition replaces the default one, which is that the output has each of the
  // targets. A group without the condition compares as an empty string and so reaches the last
  // branch.
  if (m[4] == "sides") c.needs = {kBits.at("SL"), kBits.at("SR")};
  else if (m[4] == "backs") c.needs = {kBits.at("BL"), kBits.at("BR")};
  else c.needs = c.targets;
  return c;
}

std::vector<Fold> foldTable(const Page& page) {
  std::vector<Fold> out;
  for (const auto& row : table(page, "| input | goes to |")) {
    Fold f;
    f.inputs = speakersOf(row.at(0), ", ");
    std::string rule = row.at(1);
    // A note in brackets at the end of the cell is split off first, so that the rule before it can
    // be parsed alone. The 14 below is the length of "a mono input: ".
    static const std::regex note("^(.*) \\((.*)\\)$");
    std::smatch m;
    if (std::regex_match(rule, m, note)) {
      const std::string said = m[2];
      rule = m[1];
      if (said == "and on from there") f.onward = true;
      else if (said.rfind("a mono input: ", 0) == 0) f.monoInput = {choiceOf(said.substr(14), f.inputs.size())};
      else ADD_FAILURE() << "a note the test cannot read: '" << said << "'";
    }
    // Alternatives are cut at ", else " and not at a bare comma, since paired targets contain
    // commas: "BL, BR at 1, else FL, FR at 0.7071" is two choices.
    if (rule == "dropped") f.dropped = true;
    else
      for (const std::string& words : split(rule, ", else ")) f.choices.push_back(choiceOf(words, f.inputs.size()));
    out.push_back(f);
  }
  return out;
}

// The layouts table: channel count to speakers; "unnamed" rows left out.
std::map<int, std::vector<uint32_t>> layoutTable(const Page& page) {
  // Ordered by channel count, which inputsOf relies on to find the largest layout as the last
  // entry.
  std::map<int, std::vector<uint32_t>> out;
  for (const auto& row : table(page, "| channels | layout |"))
    if (row.at(1) != "unnamed") out[std::stoi(row.at(0))] = speakersOf(row.at(1), " ");
  return out;
}

bool has(const std::vector<uint32_t>& speakers, uint32_t bit) {
  return std::find(speakers.begin(), speakers.end(), bit) != speakers.end();
}

// The doc's rules, applied.
class Rules {
 public:
  explicit Rules(const Page& page) : folds_(foldTable(page)), layouts_(layoutTable(page)) {
    static const std::regex mono(
        "A mono output is the stereo fold at ([0-9.]+) each: M = ([0-9.]+)·L′ \\+ ([0-9.]+)·R′");
    std::smatch m;
    // Searched in the prose, as the sentence may wrap. The gains come from the formula's two
    // factors, and the "each" figure before it is matched but not used.
    if (std::regex_search(page.prose, m, mono)) {
      monoLeft_ = std::stof(m[2]);
      monoRight_ = std::stof(m[3]);
    } else {
      ADD_FAILURE() << "docs/formats.md no longer words the mono output as the test reads it";
    }
  }

  const std::map<int, std::vector<uint32_t>>& layouts() const { return layouts_; }
  const std::vector<Fold>& folds() const { return folds_; }

  // Gains, output by output, of each input.
  std::vector<float> matrix(const std::vector<uint32_t>& from, const std::vector<uint32_t>& to) const {
    const size_t n = from.size();
    std::vector<float> gains(to.size() * n, 0.0f);
    // Mono is derived from the finished stereo gains, already scaled to sum to 1, and not routed
    // directly. Row 0 of that matrix is left and row 1 starts at n. Mono to mono is excluded, as
    // it has to pass through at gain 1. The recursion ends after one step because the stereo
    // target is not the mono layout.
    if (to == layouts_.at(1) && from != to) {
      const std::vector<float> stereo = matrix(from, layouts_.at(2));
      for (size_t i = 0; i < n; ++i) gains[i] = monoLeft_ * stereo[i] + monoRight_ * stereo[n + i];
    } else {
      for (size_t i = 0; i < n; ++i) route(gains, from, i, from[i], 1.0f, to, 0);
    }
    // "An output channel that takes several inputs has its gains scaled to
    // sum to 1": held to that sentence by SentencesTheRulesRestOn.
    for (size_t o = 0; o < to.size(); ++o) {
      float sum = 0;
      int taken = 0;
      for (size_t i = 0; i < n; ++i) {
        sum += gains[o * n + i];
        // Counts the inputs that reach this output. Scaling applies from two upwards, so a lone
        // folded input keeps its gain, for example 0.7071, and an output with none is not divided
        // by zero. Gains of 1, 0.7071 and 0.7071 sum to 2.4142 and become 0.4142, 0.2929 and
        // 0.2929.
        taken += gains[o * n + i] != 0.0f;
      }
      if (taken > 1)
        for (size_t i = 0; i < n; ++i) gains[o * n + i] /= sum;
    }
    return gains;
  }

 private:
  // Follows one input to its outputs. If the output has the speaker, the gain is added there and
  // the walk ends; otherwise the speaker's fold row supplies new targets and each is routed in
  // turn. Adding rather than assigning matters because one input can reach the same output by more
  // than one path.
  void route(std::vector<float>& gains, const std::vector<uint32_t>& from, size_t in, uint32_t speaker, float gain,
             const std::vector<uint32_t>& to, int depth) const {
    const size_t n = from.size();
    for (size_t o = 0; o < to.size(); ++o) {
      if (to[o] == speaker) {
        gains[o * n + in] += gain;
        return;
      }
    }
    const Fold* fold = nullptr;
    // The speaker's position in its row, which selects the matching target when the choice is
    // paired.
    size_t place = 0;
    for (const Fold& f : folds_)
      for (size_t k = 0; k < f.inputs.size(); ++k)
        if (f.inputs[k] == speaker) fold = &f, place = k;
    // The depth limit stops a page whose folds lead back to each other from recursing without end,
    // and reports it as a failure.
    if (!fold || depth > 8) {
      ADD_FAILURE() << "docs/formats.md does not say where " << nameOf(speaker) << " goes in " << layoutName(to);
      return;
    }
    if (fold->dropped) return;
    // Decided by the source's channel count and not by the speaker, so a centre that is one of
    // several channels still takes the ordinary choices.
    const std::vector<Choice>& choices = from.size() == 1 && !fold->monoInput.empty() ? fold->monoInput : fold->choices;
    // If no choice fits the output, the last one stands, and its missing targets are then either
    // folded onward or reported. The list cannot be empty here: dropped rows have returned, and
    // split yields at least one phrase for the others.
    const Choice* pick = &choices.back();
    for (const Choice& c : choices) {
      if (std::all_of(c.needs.begin(), c.needs.end(), [&](uint32_t b) { return has(to, b); })) {
        pick = &c;
        break;
      }
    }
    std::vector<uint32_t> targets = pick->paired ? std::vector<uint32_t>{pick->targets[place]} : pick->targets;
    for (uint32_t t : targets) {
      if (!has(to, t) && !fold->onward) {
        ADD_FAILURE() << "docs/formats.md folds " << nameOf(speaker) << " into " << nameOf(t) << ", which "
                      << layoutName(to) << " lacks";
        continue;
      }
      // Gains multiply along the path, so two folds at 0.7071 arrive at about 0.5.
      route(gains, from, in, t, gain * pick->gain, to, depth + 1);
    }
  }

  std::vector<Fold> folds_;
  std::map<int, std::vector<uint32_t>> layouts_;
  float monoLeft_ = 0;
  float monoRight_ = 0;
};

// The doc's coefficients carry 4 digits; a real fault is far larger.
constexpr double kFloatSlack = 1e-4;
// Counted in steps of a 16-bit sample; mismatches divides it by 32768, which allows about 0.00003.
constexpr double kInt16Slack = 1.0;

// Converts a unit impulse on each input channel in turn (-1.0, which 16 bits
// hold exactly) and returns where it mismatches `expected`.
std::string mismatches(const std::vector<uint32_t>& from, const std::vector<uint32_t>& to,
                       const std::vector<float>& expected, bool fromFloat, bool toFloat) {
  const size_t n = from.size();
  FrameConverter c(from, fromFloat, to, toFloat);
  // n frames of n channels, zero but for the diagonal: frame i has its impulse on channel i, so
  // output frame i shows the gains of input i alone. With 6 channels, the impulse for input 2 is
  // sample 2 * 6 + 2 = 14, at byte 56 for floats or 28 for 16 bits.
  std::vector<uint8_t> in(n * c.inFrameBytes(), 0);
  for (size_t i = 0; i < n; ++i) {
    if (fromFloat) {
      const float v = -1.0f;
      std::memcpy(&in[(i * n + i) * 4], &v, 4);
    } else {
      const int16_t v = -32768;
      std::memcpy(&in[(i * n + i) * 2], &v, 2);
    }
  }
  std::vector<uint8_t> out(n * c.outFrameBytes());
  c.convert(in.data(), static_cast<uint32_t>(n), out.data());
  std::ostringstream wrong;
  for (size_t i = 0; i < n; ++i) {
    for (size_t o = 0; o < to.size(); ++o) {
      // The impulse is -1, so the output is the gain negated. The sign is turned back in the
      // message. An empty result means that each gain matched.
      const double want = -expected[o * n + i];
      double got;
      if (toFloat) {
        float v;
        std::memcpy(&v, &out[(i * to.size() + o) * 4], 4);
        got = v;
      } else {
        int16_t v;
        std::memcpy(&v, &out[(i * to.size() + o) * 2], 2);
        got = v / 32768.0;
      }
      const double slack = toFloat ? kFloatSlack : kInt16Slack / 32768.0;
      if (std::fabs(got - want) > slack)
        wrong << "  " << nameOf(from[i]) << " -> " << nameOf(to[o]) << ": " << -got << ", the doc gives " << -want
              << "\n";
    }
  }
  return wrong.str();
}

// Every input layout the page names: its layouts, each fold row's speakers
// alone, every speaker at once, and a Linux sink's 5.1 order.
std::vector<std::vector<uint32_t>> inputsOf(const Page& page, const Rules& rules) {
  std::vector<std::vector<uint32_t>> inputs;
  auto add = [&](const std::vector<uint32_t>& l) {
    if (!l.empty() && std::find(inputs.begin(), inputs.end(), l) == inputs.end()) inputs.push_back(l);
  };
  for (const auto& [channels, speakers] : rules.layouts()) add(speakers);
  // Starts from the largest layout, so the layouts table must not be empty; the caller asserts its
  // size first. The speakers that appear just in fold rows are added, and sorting puts them in
  // ascending bit order.
  std::vector<uint32_t> every = rules.layouts().rbegin()->second;
  for (const Fold& f : rules.folds()) {
    add(f.inputs);
    for (uint32_t b : f.inputs)
      if (!has(every, b)) every.push_back(b);
  }
  std::sort(every.begin(), every.end());
  add(every);
  static const std::regex linux("a 5\\.1 sink is ([A-Z ]+)\\)");
  std::smatch m;
  if (std::regex_search(page.prose, m, linux)) add(speakersOf(m[1], " "));
  else ADD_FAILURE() << "docs/formats.md no longer gives a Linux sink's 5.1 order";
  return inputs;
}

TEST(DocumentedMix, SentencesTheRulesRestOn) {
  const Page page = read();
  ASSERT_FALSE(page.text.empty()) << "cannot read docs/formats.md";
  // Rules has these three statements built in instead of reading them from the page: the match at
  // gain 1 and the folding in route, the scaling at the end of matrix. If the page rewords one,
  // this test fails and the code in Rules has to be compared with the new text.
  for (const char* sentence : {
           "Each input speaker goes to the output speaker of the same name at gain 1.",
           "A speaker the output lacks is folded into the nearest it has",
           "An output channel that takes several inputs has its gains scaled to sum to 1",
       })
    EXPECT_NE(page.prose.find(sentence), std::string::npos) << "docs/formats.md no longer says: " << sentence;
}

TEST(DocumentedMix, EveryLayoutToEveryLayoutAndSampleFormat) {
  const Page page = read();
  ASSERT_FALSE(page.text.empty()) << "cannot read docs/formats.md";
  const Rules rules(page);
  // Fatal, because matrix looks up the layouts for 1 and 2 channels and inputsOf takes the last
  // one; a table that was not found would make those lookups fail.
  ASSERT_EQ(rules.layouts().size(), 8u) << "the layouts table of docs/formats.md";
  ASSERT_GE(rules.folds().size(), 8u) << "the fold table of docs/formats.md";
  int mixes = 0;
  for (const auto& from : inputsOf(page, rules)) {
    for (const auto& [channels, to] : rules.layouts()) {
      const std::vector<float> expected = rules.matrix(from, to);
      for (int f = 0; f < 4; ++f) {
        // Bit 0 of f selects float input and bit 1 float output, so 0 to 3 cover the four
        // combinations.
        const bool fromFloat = f & 1, toFloat = f & 2;
        const std::string wrong = mismatches(from, to, expected, fromFloat, toFloat);
        EXPECT_EQ(wrong, "") << layoutName(from) << (fromFloat ? " (f32)" : " (s16)") << " to " << layoutName(to)
                             << (toFloat ? " (f32)" : " (s16)") << ":\n"
                             << wrong;
        ++mixes;
      }
    }
  }
  // Eight layouts in, eight out and four format pairs make 256. The fold rows and the Linux order
  // can add inputs, hence a lower bound; it keeps the test from passing on loops that barely ran.
  EXPECT_GE(mixes, 8 * 8 * 4);
}

// "5.1 to stereo is L = (FL + 0.7071·FC + 0.7071·BL) / 2.4142", as written.
TEST(DocumentedMix, FiveOneToStereoAsTheExampleWritesIt) {
  const Page page = read();
  ASSERT_FALSE(page.text.empty()) << "cannot read docs/formats.md";
  const Rules rules(page);
  const std::vector<uint32_t> from = rules.layouts().at(6), to = rules.layouts().at(2);
  // Speakers that the example leaves out keep a gain of 0, so the converter must be silent for
  // them too.
  std::vector<float> expected(to.size() * from.size(), 0.0f);
  static const std::regex line("^ +(L|R) = \\((.*)\\) / ([0-9.]+)$");
  int rows = 0;
  for (const std::string& l : page.lines) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const size_t o = m[1] == "L" ? 0 : 1;
    const float divisor = std::stof(m[3]);
    for (const std::string& term : split(m[2], " + ")) {
      // "0.7071·FC" splits into a gain and a name, and a bare "FL" has gain 1. The dot takes more
      // than one byte in UTF-8, so its length is measured. Divided by 2.4142, the two terms give
      // 0.2929 and 0.4142.
      const size_t dot = term.find("·");
      const float gain = dot == std::string::npos ? 1.0f : std::stof(term.substr(0, dot));
      const uint32_t bit = bitOf(dot == std::string::npos ? term : term.substr(dot + std::string("·").size()));
      const size_t i = static_cast<size_t>(std::find(from.begin(), from.end(), bit) - from.begin());
      // A speaker that the 5.1 layout lacks gives i == from.size(), which would write into the
      // next output's row or past the end.
      ASSERT_LT(i, from.size()) << term;
      expected[o * from.size() + i] = gain / divisor;
    }
    ++rows;
  }
  ASSERT_EQ(rows, 2) << "the 5.1 to stereo example of docs/formats.md";
  // Compares the converter with the example's own figures; Rules supplies just the two layouts, so
  // a mistake in its folding cannot hide here.
  for (int f = 0; f < 4; ++f) EXPECT_EQ(mismatches(from, to, expected, f & 1, f & 2), "") << "formats " << f;
}

}  // namespace doc

}  // namespace
