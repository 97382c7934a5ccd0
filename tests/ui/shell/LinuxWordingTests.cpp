// Every text the app, the installer and the recording module can show (each string literal
// of their sources: labels, notes, errors, accessibility texts and log lines) speaks of this
// desktop: no Apple product name, and no touch gesture where the user clicks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

// One string literal: its source file, the line its opening quote stands on counted from 1, and
// the characters between the delimiters as written, with escapes left unresolved.
struct Literal {
    std::string file;
    int line = 0;
    std::string text;
};

// The string literals of one C++ source, comments and character literals left out.
std::vector<Literal> literalsOf(const std::string& file, const std::string& source)
{
    // A single pass in which each branch moves i past what it recognised. Comments are tested
    // before quotes, so a quote inside a comment never opens a literal.
    std::vector<Literal> out;
    int line = 1;
    for (std::size_t i = 0; i < source.size();) {
        const char c = source[i];
        if (source.compare(i, 2, "//") == 0) {
            // i stops on the newline itself, not after it, so the newline check below still counts
            // that line.
            i = source.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (source.compare(i, 2, "/*") == 0) {
            const std::size_t end = source.find("*/", i + 2);
            if (end == std::string::npos) break;
            // The block is skipped in one jump, so its newlines have to be added here to keep
            // later line numbers right.
            for (std::size_t k = i; k < end; ++k) line += source[k] == '\n';
            i = end + 2;
            continue;
        }
        if (c == '\n') ++line;
        if (c == '\'' || c == '"') {
            // Kept apart from line, which a raw string spanning several lines advances before the
            // literal is stored.
            const int start = line;
            std::size_t j = i + 1;
            if (c == '"' && i > 0 && source[i - 1] == 'R') { // a raw string: R"delim( ... )delim"
                const std::size_t open = source.find('(', j);
                // The closing mark repeats the delimiter: R"x(a)x" ends at )x", and R"(a)" at )".
                // Backslashes and plain quotes inside therefore do not end the text.
                const std::string close = ")" + source.substr(j, open - j) + "\"";
                const std::size_t end = source.find(close, open);
                const std::string text = source.substr(open + 1, end - open - 1);
                for (char t : text) line += t == '\n';
                out.push_back({file, start, text});
                i = end + close.size();
                continue;
            }
            while (j < source.size() && source[j] != c) j += source[j] == '\\' ? 2 : 1;
            // Character literals are walked the same way but not stored; without that, '"' would
            // open a string and swallow the code after it.
            if (c == '"') out.push_back({file, start, source.substr(i + 1, j - i - 1)});
            i = j + 1;
            continue;
        }
        ++i;
    }
    return out;
}

std::vector<Literal> appTexts()
{
    std::vector<Literal> all;
    for (const char* top : {"Velmora", "installer", "VelmoraRecording"}) {
        // A missing directory makes the iterator throw, which fails the calling test.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(VELMORA_SOURCE_DIR) / top)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            std::ifstream in(entry.path());
            std::stringstream source;
            source << in.rdbuf();
            const auto found = literalsOf(std::filesystem::relative(entry.path(), VELMORA_SOURCE_DIR).string(), source.str());
            all.insert(all.end(), found.begin(), found.end());
        }
    }
    return all;
}

const std::regex& appleWords()
{
    // Built once, on the first call. The word boundaries let "Macro" and "tape" pass while "Mac"
    // and "tapped" match; apart from the first letter of tap, case matters.
    static const std::regex words(
        R"(\b(Mac|Macs|macOS|MacBook|iMac|iPhone|iPad|iOS|tvOS|visionOS|Vision Pro|Apple TV)\b|\b[Tt]ap(s|ped|ping)?\b)");
    return words;
}

TEST(LinuxWording, TheScanFindsTheWordsItLooksFor)
{
    const auto found = literalsOf("x.cpp", "// \"Mac\" in a comment\n"
                                           "auto a = \"Open it on your Mac\"; char q = '\"';\n"
                                           "/* \"iPhone\" */ auto b = \"Double tap to dismiss\";\n"
                                           "auto c = R\"(Vision Pro)\"; auto d = \"Stop streaming \\\"now\\\"\";\n");
    std::vector<std::string> flagged;
    for (const Literal& literal : found)
        if (std::regex_search(literal.text, appleWords())) flagged.push_back(literal.text);
    // The fourth literal, with its escaped quotes, must come out whole and unflagged: four found,
    // three flagged, in source order.
    EXPECT_EQ(flagged, (std::vector<std::string>{"Open it on your Mac", "Double tap to dismiss", "Vision Pro"}));
    EXPECT_EQ(found.size(), 4u) << "comments and character literals are not texts";
}

TEST(LinuxWording, NoTextNamesAnAppleProductOrAGesture)
{
    const std::vector<Literal> texts = appTexts();
    // Guards against an empty pass: with few or no literals read, the check below would succeed
    // without having examined the sources.
    ASSERT_GT(texts.size(), 1000u) << "the sources were not found under " << VELMORA_SOURCE_DIR;
    std::vector<std::string> offending;
    for (const Literal& literal : texts)
        if (std::regex_search(literal.text, appleWords()))
            offending.push_back(literal.file + ":" + std::to_string(literal.line) + ": " + literal.text);
    EXPECT_TRUE(offending.empty()) << [&] {
        std::string list;
        for (const auto& o : offending) list += o + "\n";
        return list;
    }();
}

} // namespace
} // namespace velmora
