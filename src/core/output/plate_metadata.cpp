/*
 * Turns keywords supplied by the user into typed records of key, value and comment. A single
 * assignment comes in through ParsePlateAssignment; a file comes in through ReadPlateMetadataFile,
 * which takes it for a FITS header or for KEY = VALUE lines by its first bytes. Both routes meet
 * in KeyOf, which normalises and checks the name, and TypedValue, which picks the kind.
 * MergePlateMetadata works on such records: it refuses names that cannot be set and lets a later
 * record replace an earlier one. FitsAsciiEscape stands apart and works on text alone.
 */
#include "core/output/plate_metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

constexpr std::size_t kCard = 80;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Lower case fails here, which is why KeyOf calls Upper first.
bool ValidKeyword(std::string_view key) {
    if (key.empty() || key.size() > 8) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool IsInteger(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    // Any 18 digits fit a signed 64-bit integer; a longer run falls through to IsReal.
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsReal(std::string_view s) {
    // Words such as nan or inf hold no digit, so they are turned away before ParseReal sees them
    // and stay text.
    if (s.empty() || s.find_first_of("0123456789") == std::string_view::npos) return false;
    try {
        ParseReal(s);
        return true;
    } catch (const ConversionError&) {
        return false;
    }
}

// A value as the user wrote it: a quoted text (with '' for a quote inside, as FITS writes it),
// T or F, a number, or bare text.
PlateKeyword TypedValue(std::string key, std::string_view value, std::string comment) {
    PlateKeyword k;
    k.key = std::move(key);
    k.comment = std::move(comment);
    value = Trim(value);
    // Quotes are looked at first, so a quoted 'T' or '12' stays text. The size test keeps a lone
    // quote from serving as both ends.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
        const char quote = value.front();
        std::string text;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            text += value[i];
            // A doubled quote is added once and its twin skipped: 'it''s' gives it's. The bound i
            // + 2 keeps the closing quote from being taken as the second of a pair.
            if (value[i] == quote && i + 2 < value.size() && value[i + 1] == quote) ++i;
        }
        // FITS pads strings with blanks that are not part of the value.
        while (!text.empty() && text.back() == ' ') text.pop_back();
        k.text = std::move(text);
    } else if (IsInteger(value)) {
        k.kind = PlateKeyword::Kind::Integer;
        k.text = std::string(value.front() == '+' ? value.substr(1) : value);
    } else if (IsReal(value)) {
        k.kind = PlateKeyword::Kind::Real;
        k.text = std::string(value);
    } else if (value == "T" || value == "F") {
        k.kind = PlateKeyword::Kind::Logical;
        k.text = std::string(value);
    } else {
        k.text = std::string(value);
    }
    return k;
}

std::string KeyOf(std::string_view raw, const std::string& where) {
    const std::string key = Upper(Trim(raw));
    if (!ValidKeyword(key))
        throw ConversionError(where + "\"" + std::string(Trim(raw)) +
                              "\" is not a FITS keyword (1 to 8 letters, digits, \"-\" or \"_\")");
    return key;
}

// The value part of a card or line, with a "/ comment" after it split off. A "/" inside a quoted
// text belongs to the text.
std::pair<std::string_view, std::string> SplitComment(std::string_view rest) {
    rest = Trim(rest);
    std::size_t slash = std::string_view::npos;
    // Here i walks to the closing quote, stepping over doubled ones, and the search for the slash
    // starts there: 'N/A' / seeing gives the value 'N/A' and the comment seeing. Without a closing
    // quote i ends at the size, and no comment is split off.
    if (!rest.empty() && rest.front() == '\'') {
        std::size_t i = 1;
        for (; i < rest.size(); ++i) {
            if (rest[i] != '\'') continue;
            if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                ++i;
                continue;
            }
            break;
        }
        slash = rest.find('/', i);
    } else {
        // Outside quotes a slash starts a comment only after a blank, so 1/2 stays whole. The
        // increment below moves from the blank to the slash.
        slash = rest.find(" /");
        if (slash != std::string_view::npos) ++slash;
    }
    if (slash == std::string_view::npos) return {rest, {}};
    return {Trim(rest.substr(0, slash)), std::string(Trim(rest.substr(slash + 1)))};
}

bool LooksLikeFitsHeader(const std::string& content) {
    return content.size() >= kCard && content.compare(0, 9, "SIMPLE  =") == 0;
}

std::vector<PlateKeyword> ReadFitsHeader(const std::string& content, const std::string& path) {
    std::vector<PlateKeyword> out;
    // Cards are 80 characters; a header saved as text may have a line end after each.
    std::vector<std::string> cards;
    if (content.find('\n') != std::string::npos) {
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            cards.push_back(line);
        }
    } else {
        for (std::size_t at = 0; at < content.size(); at += kCard)
            cards.push_back(content.substr(at, kCard));
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const std::string& card = cards[i];
        const std::string key(
            Trim(std::string_view(card).substr(0, std::min<std::size_t>(8, card.size()))));
        // Nothing after END is parsed as a keyword.
        if (key == "END") return out;
        // Structural cards are dropped quietly here, whereas the same names from KEY = VALUE lines
        // stay in the list and make MergePlateMetadata throw.
        if (key.empty() || key == "COMMENT" || key == "HISTORY" || IsStructuralFitsKeyword(key))
            continue;
        // The size test must come first: compare throws when position 8 lies past the end of a
        // short card.
        if (card.size() < 10 || card.compare(8, 2, "= ") != 0) continue;  // commentary card
        const std::string where =
            path + ", card " + FormatInt(static_cast<long long>(i + 1)) + ": ";
        auto [value, comment] = SplitComment(std::string_view(card).substr(10));
        out.push_back(TypedValue(KeyOf(key, where), value, std::move(comment)));
    }
    // END never came, as in a truncated header; the keywords read so far are discarded.
    throw ConversionError(path + ": the FITS header has no END card");
}

std::vector<PlateKeyword> ReadKeyValueLines(const std::string& content, const std::string& path) {
    std::vector<PlateKeyword> out;
    std::istringstream lines(content);
    long long number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counted before blank and # lines are skipped, so that messages give the line's place in
        // the file.
        ++number;
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#') continue;
        const std::string where = path + ", line " + FormatInt(number) + ": ";
        // The first equals sign splits the line, so NOTE = a=b has the value a=b.
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos)
            throw ConversionError(where + "\"" + std::string(text) + "\" is not KEY = VALUE");
        const std::string key = KeyOf(text.substr(0, eq), where);
        auto [value, comment] = SplitComment(text.substr(eq + 1));
        // Tested after the comment is split off but with quotes still on: KEY = '' passes and
        // gives an empty text, while KEY = alone is refused.
        if (value.empty()) throw ConversionError(where + "the keyword " + key + " has no value");
        out.push_back(TypedValue(key, value, std::move(comment)));
    }
    return out;
}

}  // namespace

PlateKeyword ParsePlateAssignment(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        throw ConversionError("--meta \"" + std::string(text) + "\" is not KEY=VALUE");
    const std::string key = KeyOf(text.substr(0, eq), "--meta: ");
    if (Trim(text.substr(eq + 1)).empty())
        throw ConversionError("--meta: the keyword " + key + " has no value");
    // Unlike the file readers, this splits off no comment: SITE=A / B keeps A / B as its value.
    return TypedValue(key, text.substr(eq + 1), {});
}

std::vector<PlateKeyword> ReadPlateMetadataFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError("Cannot read the plate description \"" + path +
                        "\": " + SystemReason(errno));
    // A plate description is a few lines; a header of a few hundred cards at most.
    std::string content;
    constexpr std::size_t kLimit = 1 << 20;
    // One byte more than the limit is asked for, so a file of exactly 1 MiB passes and a larger
    // one is noticed without being read whole. A shorter file makes the read fail at its end,
    // which is expected; gcount tells how much arrived.
    content.resize(kLimit + 1);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > kLimit)
        throw FileError("The plate description \"" + path + "\" is larger than 1 MiB");
    // A zero byte rules out text lines, but binary data may follow a FITS header, so such content
    // is let through.
    if (content.find('\0') != std::string::npos && !LooksLikeFitsHeader(content))
        throw ConversionError(path + ": not a text file of KEY = VALUE lines nor a FITS header");
    return LooksLikeFitsHeader(content) ? ReadFitsHeader(content, path)
                                        : ReadKeyValueLines(content, path);
}

bool IsStructuralFitsKeyword(std::string_view key) {
    static const char* const kFixed[] = {
        "SIMPLE",   "BITPIX",  "EXTEND", "END",   "XTENSION", "PCOUNT",  "GCOUNT",  "TFIELDS",
        "EXTNAME",  "BSCALE",  "BZERO",  "BUNIT", "CONTINUE", "COMMENT", "HISTORY", "DATE",
        "CHECKSUM", "DATASUM", "THEAP",  "BLANK", "WCSAXES",  "LONGSTRN"};
    for (const char* fixed : kFixed)
        if (key == fixed) return true;
    // Indexed keywords of arrays, tables and world coordinates: NAXISn, TTYPEn, CRPIXn, ...
    static const char* const kIndexed[] = {"NAXIS", "TTYPE", "TFORM",  "TUNIT", "TDIM",  "TNULL",
                                           "TSCAL", "TZERO", "TDISP",  "CRPIX", "CRVAL", "CDELT",
                                           "CTYPE", "CUNIT", "CROTA",  "PC",    "CD",    "PS",
                                           "PV",    "CNAME", "SPECSYS"};
    for (const char* prefix : kIndexed) {
        const std::string_view p(prefix);
        if (key.substr(0, p.size()) != p) continue;
        const std::string_view rest = key.substr(p.size());
        // After the prefix only digits and underscores may follow: CRPIX1 and CD1_2 match, CDS
        // does not. An empty rest matches too, so plain NAXIS is structural.
        if (std::all_of(rest.begin(), rest.end(),
                        [](char c) { return (c >= '0' && c <= '9') || c == '_'; }))
            return true;
    }
    return false;
}

std::vector<PlateKeyword> MergePlateMetadata(const std::vector<PlateKeyword>& entries,
                                             const std::set<std::string>& reserved) {
    std::vector<PlateKeyword> out;
    for (const PlateKeyword& entry : entries) {
        if (IsStructuralFitsKeyword(entry.key))
            throw ConversionError("The plate keyword " + entry.key +
                                  " is a structural FITS keyword and cannot be set");
        if (reserved.count(entry.key))
            throw ConversionError("The plate keyword " + entry.key +
                                  " is one the program writes itself and cannot be set");
        // A repeated key keeps its first position but takes the later value, kind and comment:
        // A=1, B=2, A=3 gives A=3, B=2.
        const auto same = std::find_if(out.begin(), out.end(),
                                       [&](const PlateKeyword& k) { return k.key == entry.key; });
        if (same != out.end())
            *same = entry;
        else
            out.push_back(entry);
    }
    return out;
}

std::string FitsAsciiEscape(std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto hex = [&](unsigned long value, int digits) {
        for (int d = digits - 1; d >= 0; --d) out += kHex[(value >> (4 * d)) & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Doubling the backslash keeps text that already looks like an escape distinct from the
        // escapes written below.
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole, shortest-form UTF-8 sequence becomes its code point.
        int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        unsigned long code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
        // Checked before the loop reads ahead, so a sequence cut off by the end of the text is not
        // read past it.
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Three bytes must reach 0x800 and four must reach 0x10000, or a shorter form would exist.
        // Surrogates and values above 0x10FFFF are not characters.
        if (valid && ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
                      (length == 4 && (code < 0x10000 || code > 0x10FFFF))))
            valid = false;
        if (valid && code >= 0x80) {
            out += code > 0xFFFF ? "\\U" : "\\u";
            hex(code, code > 0xFFFF ? 8 : 4);
            i += static_cast<std::size_t>(length);
        } else {
            // Only this byte is consumed, so the next one can still start a character of its own:
            // E9 followed by the letter A gives \xE9A, where the fixed two digits show that the A
            // is text.
            out += "\\x";
            hex(c, 2);
            ++i;
        }
    }
    return out;
}

}  // namespace densoscan
