/*
 * Parses JSON5 text into a nlohmann::json value by recursive descent. The parser first checks that
 * the whole text is valid UTF-8, then reads one value with white space and comments allowed around
 * it, and refuses anything left over. Objects and arrays call parseValue again for their members,
 * passing a depth that is held to a limit. The methods share one read position, pos_, and a
 * failure throws JSON5Error with a line and column worked out from a byte offset.
 */
#include "support/JSON5.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "support/UTF8.hpp"

namespace qm {

// The base class is initialised first, from a copy of the detail, so moving the detail into
// detail_ comes after its last use.
JSON5Error::JSON5Error(std::string detail, std::size_t line, std::size_t column)
    : Error(detail + " at line " + std::to_string(line) + ", column " + std::to_string(column)),
      detail_(std::move(detail)), line_(line), column_(column) {}

namespace {

using json = nlohmann::json;

// These characters end a // comment and start a new line in error positions.
bool isLineTerminator(char32_t cp) {
    return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029;
}

// JSON5 white space: the ASCII blanks, the line terminators, the byte order mark and the Unicode space
// separators.
bool isSpace(char32_t cp) {
    switch (cp) {
    case '\t':
    case '\n':
    case 0x0B:
    case 0x0C:
    case '\r':
    case ' ':
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for anything else, including the '\0' that peek() returns at the end of the text;
// parseHex stops its loop on that.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Identifier characters of unquoted keys: ASCII letters, '$' and '_' (digits after the first), and every
// code point beyond ASCII that is not white space.
bool isIdentifierStart(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
    return !isSpace(cp);
}

bool isIdentifierPart(char32_t cp) {
    return isIdentifierStart(cp) || (cp >= '0' && cp <= '9');
}

std::string describeCharacter(char32_t cp) {
    // Visible ASCII is shown in quotes; blanks, control characters and everything beyond ASCII are
    // shown by number, so a space reads U+0020.
    if (cp >= 0x21 && cp < 0x7F) return std::string("'") + static_cast<char>(cp) + "'";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

// Each parsing method starts with pos_ on the first character of its item and leaves it just after
// the last. Between calls pos_ stands at the start of a code point, never inside one. The text is
// held as a view, so it must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, std::size_t maxDepth) : s_(text), maxDepth_(maxDepth) {}

    json parseDocument() {
        // Must come first: the later methods add the decoded length to pos_ without checking for
        // zero, and a zero length inside a // comment would loop forever.
        validateEncoding();
        skipSpace();
        json value = parseValue(0);
        skipSpace();
        // "1 2" fails here, at the "2".
        if (pos_ < s_.size()) fail("unexpected " + describeCharacter(peekCodePoint()) + " after the value");
        return value;
    }

private:
    std::string_view s_;
    std::size_t maxDepth_;
    std::size_t pos_ = 0;

    [[noreturn]] void fail(const std::string& detail) const { failAt(detail, pos_); }

    // Line and column are counted from the start of the text only when an error is raised.
    [[noreturn]] void failAt(const std::string& detail, std::size_t offset) const {
        // Both numbers start at 1, and the column counts code points, not bytes, so an accented
        // letter stored in two bytes advances it by one.
        std::size_t line = 1, column = 1, i = 0;
        while (i < offset && i < s_.size()) {
            char32_t cp;
            std::size_t len = decodeUTF8(s_, i, cp);
            if (len == 0) len = 1, cp = 0xFFFD;
            if (cp == '\r' && i + 1 < offset && s_[i + 1] == '\n') {
                i += 2, ++line, column = 1;
                continue;
            }
            i += len;
            if (isLineTerminator(cp)) {
                ++line, column = 1;
            } else {
                ++column;
            }
        }
        throw JSON5Error(detail, line, column);
    }

    void validateEncoding() const {
        for (std::size_t i = 0; i < s_.size();) {
            char32_t cp;
            const std::size_t len = decodeUTF8(s_, i, cp);
            if (len == 0) failAt("invalid UTF-8", i);
            i += len;
        }
    }

    bool atEnd() const { return pos_ >= s_.size(); }
    // Past the end this gives '\0', which matches no token, so looking ahead needs no bounds
    // check. The text may hold a real NUL, so the end itself is tested with atEnd().
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

    // Callers first make sure that text remains at pos_.
    char32_t peekCodePoint() const {
        char32_t cp;
        decodeUTF8(s_, pos_, cp);
        return cp;
    }

    std::size_t codePointLength() const {
        char32_t cp;
        return decodeUTF8(s_, pos_, cp);
    }

    void skipSpace() {
        while (!atEnd()) {
            const char c = peek();
            if (c == '/' && peek(1) == '/') {
                pos_ += 2;
                while (!atEnd()) {
                    char32_t cp;
                    const std::size_t len = decodeUTF8(s_, pos_, cp);
                    // The line terminator is left for the outer loop, which skips it as white
                    // space.
                    if (isLineTerminator(cp)) break;
                    pos_ += len;
                }
            } else if (c == '/' && peek(1) == '*') {
                const std::size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) fail("unterminated comment");
                pos_ = end + 2;
            } else {
                char32_t cp;
                const std::size_t len = decodeUTF8(s_, pos_, cp);
                // A "/" that opens no comment also stops here, and the caller reports it as
                // unexpected.
                if (!isSpace(cp)) return;
                pos_ += len;
            }
        }
    }

    // Chooses the reader by the first character alone. depth is the number of objects and arrays
    // around this value, 0 for the outermost.
    json parseValue(std::size_t depth) {
        if (atEnd()) fail("unexpected end of text");
        const char c = peek();
        switch (c) {
        case '{':
            return parseObject(depth + 1);
        case '[':
            return parseArray(depth + 1);
        case '"':
        case '\'':
            return parseString();
        default:
            break;
        }
        // "I" and "N" can only begin Infinity and NaN, so another word such as "Nope" is reported
        // as an invalid number.
        if (isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'I' || c == 'N') return parseNumber();
        if (matchWord("true")) return true;
        if (matchWord("false")) return false;
        if (matchWord("null")) return nullptr;
        fail("unexpected " + describeCharacter(peekCodePoint()));
    }

    bool matchWord(std::string_view word) {
        // Only the prefix is compared. In "trueish" the word "true" matches, and the caller then
        // refuses the "i" that follows.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    void enter(std::size_t depth) const {
        // Checked before the recursion goes on, which bounds stack use on deeply nested text. A
        // limit of 0 still allows a plain number, string or word.
        if (depth > maxDepth_) fail("nesting deeper than " + std::to_string(maxDepth_) + " levels");
    }

    json parseObject(std::size_t depth) {
        enter(depth);
        ++pos_;
        json object = json::object();
        for (;;) {
            skipSpace();
            if (atEnd()) fail("unterminated object");
            // Tested at the head of each round, so both "{}" and a comma before the closing brace
            // are accepted, while "{,}" fails for want of a key.
            if (peek() == '}') {
                ++pos_;
                return object;
            }
            std::string key = (peek() == '"' || peek() == '\'') ? parseStringText() : parseIdentifier();
            skipSpace();
            if (atEnd()) fail("unterminated object");
            if (peek() != ':')
                fail("expected ':' after the key, found " + describeCharacter(peekCodePoint()));
            ++pos_;
            skipSpace();
            // A repeated key replaces the earlier value: {a: 1, a: 2} gives a the value 2.
            object[std::move(key)] = parseValue(depth);
            skipSpace();
            if (atEnd()) fail("unterminated object");
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != '}') {
                fail("expected ',' or '}', found " + describeCharacter(peekCodePoint()));
            }
        }
    }

    json parseArray(std::size_t depth) {
        enter(depth);
        ++pos_;
        json array = json::array();
        for (;;) {
            skipSpace();
            if (atEnd()) fail("unterminated array");
            // As in objects, "[1,]" is an array of one element; "[,]" fails because parseValue
            // finds the comma.
            if (peek() == ']') {
                ++pos_;
                return array;
            }
            array.push_back(parseValue(depth));
            skipSpace();
            if (atEnd()) fail("unterminated array");
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ']') {
                fail("expected ',' or ']', found " + describeCharacter(peekCodePoint()));
            }
        }
    }

    json parseString() { return parseStringText(); }

    // Four hexadecimal digits of a \u escape, after the "\u".
    char32_t readHex(std::size_t count, std::size_t escapeStart) {
        // Also reads the two digits of a \x escape: "41" gives 4 * 16 + 1 = 65, the letter A.
        // Errors point to the backslash, not to the bad digit.
        char32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int digit = hexValue(peek());
            if (atEnd() || digit < 0) failAt("invalid escape sequence", escapeStart);
            value = value * 16 + static_cast<char32_t>(digit);
            ++pos_;
        }
        return value;
    }

    // A \u escape (pos_ after the "\u"), joining a surrogate pair written as two escapes.
    char32_t readUnicodeEscape(std::size_t escapeStart) {
        const char32_t unit = readHex(4, escapeStart);
        if (unit >= 0xDC00 && unit <= 0xDFFF) failAt("lone surrogate in a \\u escape", escapeStart);
        if (unit < 0xD800 || unit > 0xDBFF) return unit;
        if (peek() != '\\' || peek(1) != 'u') failAt("lone surrogate in a \\u escape", escapeStart);
        const std::size_t lowStart = pos_;
        pos_ += 2;
        const char32_t low = readHex(4, lowStart);
        if (low < 0xDC00 || low > 0xDFFF) failAt("lone surrogate in a \\u escape", escapeStart);
        // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }

    // Reads a string in either kind of quote; the other kind stands for itself inside. A missing
    // closing quote is reported at the opening one, since the end of the text would tell the
    // reader little.
    std::string parseStringText() {
        const char quote = peek();
        const std::size_t start = pos_;
        ++pos_;
        std::string out;
        for (;;) {
            if (atEnd()) failAt("unterminated string", start);
            const char c = peek();
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (c == '\n' || c == '\r') fail("line break in a string");
            if (c != '\\') {
                // Copies a whole code point at a time, which keeps pos_ off the middle of a
                // multi-byte character.
                const std::size_t len = codePointLength();
                out.append(s_.substr(pos_, len));
                pos_ += len;
                continue;
            }
            const std::size_t escapeStart = pos_;
            ++pos_;
            if (atEnd()) failAt("unterminated string", start);
            const char e = peek();
            ++pos_;
            switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '0':
                // "\0" before another digit would look like an octal escape, so "\01" is refused.
                if (isDigit(peek())) failAt("invalid escape sequence", escapeStart);
                out += '\0';
                break;
            case 'x':
                // The two digits name a code point, not a raw byte: \xE9 is U+00E9 and takes two
                // bytes in the output.
                appendUTF8(out, readHex(2, escapeStart));
                break;
            case 'u':
                appendUTF8(out, readUnicodeEscape(escapeStart));
                break;
            // A backslash before a line break continues the string on the next line and adds
            // nothing to it; the case below takes a carriage return and line feed together.
            case '\n':
                break;
            case '\r':
                if (peek() == '\n') ++pos_;
                break;
            default: {
                if (isDigit(e)) failAt("invalid escape sequence", escapeStart);
                // Any other character stands for itself; U+2028 and U+2029 continue the line.
                --pos_;
                // Decoded again from the character after the backslash, because e holds just its
                // first byte.
                const char32_t cp = peekCodePoint();
                const std::size_t len = codePointLength();
                if (cp != 0x2028 && cp != 0x2029) out.append(s_.substr(pos_, len));
                pos_ += len;
                break;
            }
            }
        }
    }

    // Reads an unquoted key up to the first character that cannot belong to it. Words such as null
    // or true are ordinary keys here, because only parseValue gives them a meaning.
    std::string parseIdentifier() {
        std::string out;
        bool first = true;
        for (;;) {
            if (atEnd()) break;
            const std::size_t at = pos_;
            char32_t cp;
            if (peek() == '\\') {
                if (peek(1) != 'u') failAt("invalid escape in a key", at);
                pos_ += 2;
                cp = readUnicodeEscape(at);
                if (!(first ? isIdentifierStart(cp) : isIdentifierPart(cp)))
                    failAt("invalid escape in a key", at);
            } else {
                cp = peekCodePoint();
                if (!(first ? isIdentifierStart(cp) : isIdentifierPart(cp))) break;
                pos_ += codePointLength();
            }
            appendUTF8(out, cp);
            first = false;
        }
        // Nothing was read, so the character at pos_ cannot start a key.
        if (first) fail("expected a key, found " + describeCharacter(peekCodePoint()));
        return out;
    }

    json parseNumber() {
        const std::size_t start = pos_;
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++pos_;
        }
        if (matchWord("Infinity")) {
            const double inf = std::numeric_limits<double>::infinity();
            return negative ? -inf : inf;
        }
        // A sign before NaN is accepted and has no effect on the result.
        if (matchWord("NaN")) return std::numeric_limits<double>::quiet_NaN();
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) return parseHex(start, negative);

        // Decimal: digits, an optional fraction (".5" and "5." included) and an optional exponent.
        std::string text = negative ? "-" : "";
        bool integral = true;
        std::size_t intDigits = 0, fracDigits = 0;
        // "0" and "0.5" pass, "012" does not.
        if (peek() == '0' && isDigit(peek(1))) fail("leading zeros are not allowed");
        while (isDigit(peek())) text += s_[pos_++], ++intDigits;
        if (peek() == '.') {
            integral = false;
            ++pos_;
            // The text is completed for strtod_l as it is read: ".5" becomes "0.5" and "5."
            // becomes "5.0".
            if (intDigits == 0) text += '0';
            text += '.';
            while (isDigit(peek())) text += s_[pos_++], ++fracDigits;
            if (fracDigits == 0) text += '0';
        }
        // Refuses a lone sign or a lone point.
        if (intDigits == 0 && fracDigits == 0) failAt("invalid number", start);
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            text += 'e';
            ++pos_;
            if (peek() == '+' || peek() == '-') text += s_[pos_++];
            if (!isDigit(peek())) fail("missing digits in the exponent");
            while (isDigit(peek())) text += s_[pos_++];
        }
        if (integral) {
            const char* first = text.data();
            const char* last = text.data() + text.size();
            // Negative integers are stored as signed and the others as unsigned 64-bit values, so
            // the whole range of both types stays exact.
            if (negative) {
                std::int64_t value;
                const auto r = std::from_chars(first, last, value);
                if (r.ec == std::errc() && r.ptr == last) return value;
            } else {
                std::uint64_t value;
                const auto r = std::from_chars(first, last, value);
                if (r.ec == std::errc() && r.ptr == last) return value;
            }
        }
        // Reached by fractions, exponents and integers beyond 64 bits; 18446744073709551616, one
        // past the unsigned maximum, becomes a double.
        return parseDouble(text, start);
    }

    // Builds the number twice: exactly in magnitude, and as a double in approx for when the digits
    // exceed 64 bits.
    json parseHex(std::size_t start, bool negative) {
        pos_ += 2;
        std::uint64_t magnitude = 0;
        double approx = 0;
        bool fits = true;
        std::size_t digits = 0;
        for (int d; (d = hexValue(peek())) >= 0; ++pos_, ++digits) {
            // Tested before the shift, which would push a non-zero top digit out. Sixteen digits F
            // still fit; a seventeenth digit clears the flag.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() >> 4)) fits = false;
            magnitude = (magnitude << 4) | static_cast<std::uint64_t>(d);
            approx = approx * 16 + d;
        }
        if (digits == 0) failAt("invalid hexadecimal number", start);
        if (!std::isfinite(approx)) failAt("number out of range", start);
        if (fits && !negative) return magnitude;
        // The signed range reaches one further below zero than above. -0x8000000000000000 fits,
        // but negating 2^63 as a signed number would overflow, so the minimum is returned
        // directly.
        if (fits && magnitude <= (std::uint64_t{1} << 63)) {
            return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(magnitude);
        }
        return negative ? -approx : approx;
    }

    // Decimal text (already checked against the grammar) to a double, independent of the C locale.
    double parseDouble(const std::string& text, std::size_t start) const {
        // strtod follows the current locale, where the decimal point may be a comma; this one
        // fixes it to a dot. It is created once and kept for the life of the process.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
        errno = 0;
        char* end = nullptr;
        const double value = strtod_l(text.c_str(), &end, cLocale);
        // ERANGE is also set for numbers too small to represent. "1e400" fails, but "1e-400" is
        // accepted with the tiny or zero result.
        if (errno == ERANGE && std::isinf(value)) failAt("number out of range", start);
        return value;
    }
};

} // namespace

// Each call has its own Parser, so no read position is carried from one text to the next.
nlohmann::json JSON5::parse(std::string_view text, std::size_t maxDepth) {
    return Parser(text, maxDepth).parseDocument();
}

} // namespace qm
