// The starter chart of a song: lines from the sung phrases, lyrics spread over them, two
// parts dealt out, and the song's measurements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lyrafold::worker {

struct Span {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;  // exclusive
};

struct Word {
    std::string text;
    Span span;
};

// Sung phrases of a 48 kHz voice stem: voice activity with pauses of at least 300 ms between
// phrases; phrases longer than 10 s are cut at their quietest moment.
std::vector<Span> detect_phrases(std::span<const float> voice);

// The lyric lines of an uploaded text: trimmed, blank lines dropped.
std::vector<std::string> lyric_lines(std::string_view text);

// Exactly `count` spans from the phrases, in order: neighbours with the shortest pause merge,
// the longest span splits in half. Without phrases the song is divided evenly.
std::vector<Span> fit_phrases(std::vector<Span> phrases, std::size_t count, std::int64_t duration_ms);

// A line's words placed one after another over its span, each by its share of syllables.
// Empty when the text has no words or the span is shorter than one millisecond per word.
std::vector<Word> distribute_by_syllables(std::string_view text, Span line);

// Vowel groups of a word, at least 1.
int syllables(std::string_view word);

// The text two lines are compared by: compatibility-normalised, lower case, every run of
// characters that are neither letters nor numbers one blank, trimmed.
std::string comparison_key(std::string_view text);

struct ChartFacts {
    std::string title;
    std::string artist;
    std::int64_t duration_ms = 0;
    std::string key;
    double bpm = 120.0;
    std::optional<std::string> fingerprint;
    std::vector<float> f0_hz;  // every 10 ms
};

// The chart: one line per phrase (or per lyric line, when lyrics are given), parts P1 and P2
// sung in turn, a repeated text line sung by both.
nlohmann::json build_chart(const ChartFacts& facts, const std::vector<Span>& phrases,
                           const std::vector<std::string>& lyrics);

}  // namespace lyrafold::worker
