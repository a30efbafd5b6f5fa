/*
 * Builds a song's starter chart JSON from the phrase spans of its voice stem and optional lyric
 * text. detect_phrases turns 10 ms energy frames into phrase spans, and lyric_lines cleans
 * uploaded text into lines. build_chart caps both at the stored limits, fits spans to the line
 * count with fit_phrases, times each line's words with distribute_by_syllables, and deals parts,
 * giving both parts a line whose comparison_key occurs more than once. Text goes through ICU as
 * code points, so the character caps count code points, not bytes.
 */
#include "worker/chart_builder.h"

#include "base/limits.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace lyrafold::worker {

namespace {

// At 48 kHz, frame f covers milliseconds [10 f, 10 f + 10), which is why frame indices are
// converted to ms by multiplying by 10.
constexpr std::size_t kHop = 480;  // 10 ms
constexpr std::int64_t kMinPauseMs = 300;
constexpr std::int64_t kMinPhraseMs = 150;
constexpr std::int64_t kMaxPhraseMs = 10000;
constexpr std::size_t kMaxLineChars = limits::chart::kMaxLineChars;
constexpr std::size_t kMaxWordChars = limits::chart::kMaxWordChars;
constexpr std::size_t kMaxWords = limits::chart::kMaxWordsPerLine;

// Code points of a UTF-8 text; invalid bytes become U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    for (std::int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        out.push_back(char32_t(c));
        // Stepping by the UTF-16 length makes a surrogate pair one code point.
        i += U16_LENGTH(c);
    }
    return out;
}

// Half-open range [from, to) of code points, re-encoded as UTF-8.
std::string utf8(const std::vector<char32_t>& points, std::size_t from, std::size_t to) {
    icu::UnicodeString u;
    for (std::size_t i = from; i < to; ++i) u.append(UChar32(points[i]));
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Cutting at a code point never leaves a partial UTF-8 sequence.
std::string truncate(std::string_view text, std::size_t max_points) {
    auto points = code_points(text);
    return utf8(points, 0, std::min(points.size(), max_points));
}

// Runs of Unicode white space (including \r and \t) separate words, and leading or trailing space
// yields no empty word.
std::vector<std::string> split_words(std::string_view text) {
    const auto points = code_points(text);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < points.size()) {
        while (i < points.size() && u_isUWhiteSpace(UChar32(points[i]))) ++i;
        const std::size_t from = i;
        while (i < points.size() && !u_isUWhiteSpace(UChar32(points[i]))) ++i;
        if (i > from) words.push_back(utf8(points, from, i));
    }
    return words;
}

std::string random_line_id() {
    // One generator per thread, seeded once per thread from random_device; the id is "l_" plus 32
    // hex digits.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "l_";
    for (int i = 0; i < 32; ++i) id += hex[rng() % 16];
    return id;
}

}  // namespace

std::vector<Span> detect_phrases(std::span<const float> voice) {
    // Samples after the last whole 10 ms frame are ignored, and a voice shorter than one frame has
    // no phrases.
    const std::size_t frames = voice.size() / kHop;
    if (frames == 0) return {};
    std::vector<double> level(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double energy = 0.0;
        for (std::size_t i = f * kHop; i < (f + 1) * kHop; ++i) energy += double(voice[i]) * voice[i];
        // The 1e-12 floor gives silence −120 dB instead of −infinity.
        level[f] = 10.0 * std::log10(energy / kHop + 1e-12);
    }
    // Active: within 30 dB of the loud part of the voice (its 95th percentile), and above
    // the middle between that and the stem's floor (its 10th percentile), which is what the
    // separation left of the accompaniment between phrases.
    std::vector<double> sorted = level;
    std::sort(sorted.begin(), sorted.end());
    // Example: with 1000 frames, loud is sorted[950] and floor is sorted[100].
    const double loud = sorted[frames * 95 / 100], floor = sorted[frames / 10];
    // The −60 dB floor keeps an all-silent stem empty: every level is −120, loud and floor are
    // both −120, the threshold is −60 and no frame exceeds it.
    const double threshold = std::max({loud - 30.0, floor + 0.5 * (loud - floor), -60.0});

    std::vector<Span> phrases;
    std::size_t f = 0;
    while (f < frames) {
        if (level[f] <= threshold) {
            ++f;
            continue;
        }
        std::size_t end = f;
        while (end < frames && level[end] > threshold) ++end;
        const Span run{std::int64_t(f) * 10, std::int64_t(end) * 10};
        // The pause is measured from the end of the phrase built so far, so a chain of runs with
        // short pauses grows into one phrase.
        if (!phrases.empty() && run.start_ms - phrases.back().end_ms < kMinPauseMs) {
            phrases.back().end_ms = run.end_ms;
        } else {
            phrases.push_back(run);
        }
        f = end;
    }
    // Dropped only after merging, so a short run close to a phrase has already been absorbed into
    // it.
    std::erase_if(phrases, [](const Span& p) { return p.end_ms - p.start_ms < kMinPhraseMs; });

    // Long phrases: cut at the quietest 100 ms in their middle half, until none is too long.
    std::vector<Span> out;
    // Reversed into a stack so that the first phrase is popped first.
    std::vector<Span> pending(phrases.rbegin(), phrases.rend());
    while (!pending.empty()) {
        Span p = pending.back();
        pending.pop_back();
        if (p.end_ms - p.start_ms <= kMaxPhraseMs) {
            out.push_back(p);
            continue;
        }
        const std::size_t a = std::size_t(p.start_ms / 10), b = std::size_t(p.end_ms / 10);
        // Middle half in frames. Example: a 12 s phrase from 0 ms has a = 0 and b = 1200, so the
        // cut is searched in frames 300 to 900 and each piece is at least 3.05 s long.
        const std::size_t from = a + (b - a) / 4, to = b - (b - a) / 4;
        std::size_t cut = (a + b) / 2;
        double quietest = 1e300;
        for (std::size_t c = from; c + 10 <= to; ++c) {
            double sum = 0.0;
            // Levels are summed as linear power, not dB, so one loud frame cannot hide in a
            // quiet-looking window.
            for (std::size_t k = c; k < c + 10; ++k) sum += std::pow(10.0, level[k] / 10.0);
            if (sum < quietest) {
                quietest = sum;
                cut = c + 5;
            }
        }
        // The right piece is pushed first so the left one pops next, and the output stays in time
        // order; each piece goes through the length check again.
        pending.push_back({std::int64_t(cut) * 10, p.end_ms});
        pending.push_back({p.start_ms, std::int64_t(cut) * 10});
    }
    return out;
}

std::vector<std::string> lyric_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // The <= lets the last line be read without a trailing newline. An empty text, or a final
    // newline, gives one empty piece, which split_words turns into no line.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const auto words = split_words(text.substr(at, end - at));
        if (!words.empty()) {
            std::string line;
            // Words are joined by single spaces, so inner runs of white space collapse too.
            for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
            lines.push_back(truncate(line, kMaxLineChars));
        }
        at = end + 1;
    }
    return lines;
}

std::vector<Span> fit_phrases(std::vector<Span> phrases, std::size_t count, std::int64_t duration_ms) {
    // Zero lines give no spans. Without phrases, the song is divided evenly: count 3 over 9000 ms
    // gives 0–3000, 3000–6000 and 6000–9000.
    if (count == 0) return {};
    if (phrases.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            phrases.push_back({duration_ms * std::int64_t(i) / std::int64_t(count),
                               duration_ms * std::int64_t(i + 1) / std::int64_t(count)});
        }
    }
    // Merges the pair with the shortest pause, the earliest on a tie. Example: pauses 400, 2000
    // and 100 ms with count 2: 5000–6000 and 6100–9000 join first, then 1000–2000 and 2400–3000.
    while (phrases.size() > count) {
        std::size_t best = 0;
        for (std::size_t i = 1; i + 1 < phrases.size(); ++i) {
            if (phrases[i + 1].start_ms - phrases[i].end_ms < phrases[best + 1].start_ms - phrases[best].end_ms) best = i;
        }
        phrases[best].end_ms = phrases[best + 1].end_ms;
        phrases.erase(phrases.begin() + std::ptrdiff_t(best) + 1);
    }
    while (phrases.size() < count) {
        auto longest = std::max_element(phrases.begin(), phrases.end(), [](const Span& a, const Span& b) {
            return a.end_ms - a.start_ms < b.end_ms - b.start_ms;
        });
        // Spans under 2 ms are not halved, so fewer than count spans can be returned.
        if (longest->end_ms - longest->start_ms < 2) break;
        // Example: the longest span, 6100–9000, splits at 7550.
        const std::int64_t middle = (longest->start_ms + longest->end_ms) / 2;
        const Span second{middle, longest->end_ms};
        longest->end_ms = middle;
        phrases.insert(longest + 1, second);
    }
    return phrases;
}

int syllables(std::string_view word) {
    static const std::u32string vowels = U"aeiouyäöüàáâãåæèéêëìíîïòóôõøœùúûýÿ";
    int groups = 0;
    bool previous = false;
    for (char32_t c : code_points(word)) {
        // Lower-casing first lets capitals count as vowels. Example: "Bäume" has the groups "äu"
        // and "e", so 2; "–" has none and still counts 1.
        const bool vowel = vowels.find(char32_t(u_tolower(UChar32(c)))) != std::u32string::npos;
        if (vowel && !previous) ++groups;
        previous = vowel;
    }
    return std::max(groups, 1);
}

std::vector<Word> distribute_by_syllables(std::string_view text, Span line) {
    auto words = split_words(text);
    // Words past the cap are dropped, not joined.
    if (words.size() > kMaxWords) words.resize(kMaxWords);
    const std::int64_t n = std::int64_t(words.size());
    const std::int64_t span = line.end_ms - line.start_ms;
    if (n == 0 || span < n) return {};
    std::vector<std::int64_t> weight;
    std::int64_t total = 0;
    for (const auto& w : words) total += weight.emplace_back(syllables(w));
    // Word boundaries at the cumulative syllable shares, then forced one millisecond apart.
    std::vector<std::int64_t> bound(std::size_t(n) + 1);
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i <= n; ++i) {
        // Integer shares of the cumulative weight. Example: "la Sonnenschein da" over 1000–1600 ms
        // weighs 1, 3 and 1 (total 5), so the bounds are 1000, 1120, 1480 and 1600.
        bound[std::size_t(i)] = line.start_ms + sum * span / total;
        if (i < n) sum += weight[std::size_t(i)];
    }
    // The forward pass makes each bound at least 1 ms after the one before; the backward pass
    // leaves 1 ms per remaining word before the end. Example: "a Sonnenschein b" over 0–3 ms gives
    // raw bounds 0, 0, 2, 3, then 0, 1, 2, 3.
    for (std::int64_t i = 1; i <= n; ++i) bound[std::size_t(i)] = std::max(bound[std::size_t(i)], bound[std::size_t(i - 1)] + 1);
    for (std::int64_t i = n; i >= 0; --i) bound[std::size_t(i)] = std::min(bound[std::size_t(i)], line.end_ms - (n - i));
    std::vector<Word> out;
    for (std::int64_t i = 0; i < n; ++i) {
        // Each word is capped at kMaxWordChars code points after its timing is fixed.
        out.push_back({truncate(words[std::size_t(i)], kMaxWordChars), {bound[std::size_t(i)], bound[std::size_t(i + 1)]}});
    }
    return out;
}

std::string comparison_key(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    // When the NFKC instance cannot be obtained, the text is compared without normalisation.
    if (U_SUCCESS(status)) u = nfkc->normalize(u, status);
    u.toLower(icu::Locale::getGerman());
    icu::UnicodeString key;
    bool blank = false;
    for (std::int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        // Only letters and numbers are kept. A space goes in only between two kept characters, so
        // none leads or trails. Example: "  Oh, YEAH!! ﬁne " becomes "oh yeah fine", the ligature
        // having been expanded by NFKC.
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) {
            if (blank && key.length() > 0) key.append(UChar32(' '));
            blank = false;
            key.append(c);
        } else {
            blank = true;
        }
    }
    std::string out;
    key.toUTF8String(out);
    return out;
}

nlohmann::json build_chart(const ChartFacts& facts, const std::vector<Span>& phrases,
                           const std::vector<std::string>& lyrics) {
    // At least 1 ms, so the clamp range [0, duration − 1] below is never empty.
    const std::int64_t duration = std::max<std::int64_t>(facts.duration_ms, 1);
    // The service stores at most kMaxLines lines: lyric lines past them join the last line,
    // phrases past them are merged with their nearest neighbours.
    const auto max_lines = static_cast<std::size_t>(limits::chart::kMaxLines);
    // Lyric lines past the cap are appended, space-separated, to the last kept line, and only that
    // line is cut back to kMaxLineChars.
    std::vector<std::string> texts(lyrics.begin(), lyrics.begin() + std::ptrdiff_t(std::min(lyrics.size(), max_lines)));
    for (std::size_t i = max_lines; i < lyrics.size(); ++i) texts.back() += " " + lyrics[i];
    if (lyrics.size() > max_lines) texts.back() = truncate(texts.back(), kMaxLineChars);
    // With lyrics, one span per kept text line. Without them, phrases over the cap are merged down
    // to it, and phrases within it are used as they are.
    const std::vector<Span> spans = !texts.empty()              ? fit_phrases(phrases, texts.size(), duration)
                                    : phrases.size() > max_lines ? fit_phrases(phrases, max_lines, duration)
                                                                 : phrases;

    std::map<std::string, int> repeats;
    // Only texts that receive a span are counted, so a text without a line cannot make another
    // line a duet.
    for (std::size_t i = 0; i < spans.size() && i < texts.size(); ++i) {
        if (auto key = comparison_key(texts[i]); !key.empty()) ++repeats[key];
    }
    nlohmann::json lines = nlohmann::json::array();
    std::size_t turn = 0;
    // Words in all stay within the stored cap; a line past it keeps its text without word timing.
    std::size_t words_left = static_cast<std::size_t>(limits::chart::kMaxWords);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // Spans are clamped into the song, and a span that ends up empty gets 1 ms.
        Span span{std::clamp<std::int64_t>(spans[i].start_ms, 0, duration - 1), std::min(spans[i].end_ms, duration)};
        if (span.end_ms <= span.start_ms) span.end_ms = span.start_ms + 1;
        // Without lyrics every line has empty text, an empty key and no words, so all lines are
        // solos dealt in turn.
        const std::string text = i < texts.size() ? texts[i] : "";
        const std::string key = comparison_key(text);
        nlohmann::json singers;
        if (!key.empty() && repeats[key] > 1) {
            singers = {"P1", "P2"};
        } else {
            singers = {turn % 2 == 0 ? "P1" : "P2"};
            ++turn;
        }
        nlohmann::json words = nlohmann::json::array();
        const auto timed = distribute_by_syllables(text, span);
        // A line gets all its words or none. A later line with fewer words can still fit the
        // budget that remains.
        if (timed.size() <= words_left) {
            words_left -= timed.size();
            for (const auto& w : timed) {
                words.push_back({{"text", w.text}, {"startMs", w.span.start_ms}, {"endMs", w.span.end_ms}});
            }
        }
        lines.push_back({{"id", random_line_id()},
                         {"startMs", span.start_ms},
                         {"endMs", span.end_ms},
                         {"text", text},
                         {"words", std::move(words)},
                         {"type", singers.size() == 1 ? "solo" : "duet"},
                         {"singers", std::move(singers)}});
    }
    nlohmann::json f0 = nlohmann::json::array();
    // The reference pitch is rounded to hundredths of a hertz.
    for (float hz : facts.f0_hz) f0.push_back(std::round(double(hz) * 100.0) / 100.0);
    return {{"schemaVersion", 1},
            {"song",
             {{"title", truncate(facts.title, 200)},
              {"artist", truncate(facts.artist, 200)},
              {"durationMs", duration},
              {"key", truncate(facts.key, 30)},
              {"bpm", std::clamp(facts.bpm, 20.0, 400.0)},
              {"audioFingerprint", facts.fingerprint ? nlohmann::json(*facts.fingerprint) : nlohmann::json(nullptr)}}},
            {"parts", {"P1", "P2"}},
            {"lines", std::move(lines)},
            {"referencePitch", {{"hopMs", 10}, {"f0Hz", std::move(f0)}}}};
}

}  // namespace lyrafold::worker
