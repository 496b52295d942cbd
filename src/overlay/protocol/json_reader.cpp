/*
 * Decodes one JSON text into the variant and field values that a `MessageDef` describes, and words
 * the errors. `Reader::decode` walks the outer object or array, finds the variant by its `type`
 * tag and puts the other values aside in `held_`, because the tag may come after them. Only then
 * does `build` match them to the variant's fields, with `decode_field` checking each value's type
 * and range. The first fault ends the work and leaves its text in `error_`. The functions at the
 * end write strings and numbers for error texts, and strings for JSON output.
 */
#include "overlay/protocol/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/utf8.h"

namespace quellix::overlay::protocol::detail {
namespace {

// Arrays and objects nest at most this deep, the outermost counted.
constexpr int kMaxDepth = 127;

enum class Kind : std::uint8_t { null, boolean, unsigned_int, negative_int, floating, string, sequence, map };

// A string's bytes: a slice of the input when it had no escape, else of the decoded scratch.
struct Text {
    // An offset and not a pointer, because the scratch may move its bytes when it grows.
    std::size_t offset = 0;
    std::size_t length = 0;
    bool decoded = false;
};

// What was read of one value. `kind` tells which of the other members means anything; for null
// none does.
struct Scalar {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating = 0;
    Text text;
    std::size_t count = 0;  // members or elements of a container
};

// A held value as far as any field type looks into it: the value itself and, for a map, its first
// member (the one-member form of an enumeration). Deeper content is only checked for syntax.
struct Value {
    Scalar self;
    Text first_key;
    Scalar first;
};

// One value waiting for `build`. The key stays empty in the array form, where the position names
// the field.
struct Held {
    Text key;
    Value value;
};

// Most messages hold at most a few members; keep those off the heap.
class HeldList {
public:
    // Gives an empty slot to fill in. The reference holds until the next `add`, which may move the
    // elements of `overflow_`.
    Held& add() {
        if (size_ < inline_.size()) {
            inline_[size_] = Held{};
            return inline_[size_++];
        }
        ++size_;
        return overflow_.emplace_back();
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Held& operator[](std::size_t i) const {
        return i < inline_.size() ? inline_[i] : overflow_[i - inline_.size()];
    }

private:
    std::array<Held, 4> inline_;
    std::vector<Held> overflow_;
    std::size_t size_ = 0;
};

// Marks the bytes that `parse_string` may pass over without a closer look. Bytes from 0x80 up
// count as plain; whether they form valid UTF-8 is checked once the string is complete.
constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c >= 0x20 && c != '"' && c != '\\';
    return table;
}
constexpr std::array<bool, 256> kPlainStringByte = make_plain_table();

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_decimal(std::string& out, std::uint64_t value) {
    // The longest texts, 18446744073709551615 and -9223372036854775808, have 20 characters, so the
    // conversion cannot run out of room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void append_decimal(std::string& out, std::int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// Appends one code point as one to four bytes: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, which is
// C3 A9. The caller must have joined surrogates first, as they are not refused here.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// The state of decoding one text. `decode` does not reset the position, the scratch or the held
// values, so each text needs a Reader of its own.
class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    bool decode(const MessageDef& def, Decoded& out);
    std::string take_error() { return std::move(error_); }

private:
    // A view of decoded text lasts only until the scratch changes, so offsets are what is kept and
    // the view is taken when it is needed.
    std::string_view view(const Text& text) const {
        return text.decoded ? std::string_view(scratch_).substr(text.offset, text.length)
                            : in_.substr(text.offset, text.length);
    }

    // A syntax or tag fault, noticed at the byte at `pos_` (or at the end of the input).
    bool fault(std::string_view message) { return fault_at(message, std::min(pos_ + 1, in_.size())); }
    // A fault noticed once the value before `pos_` had been read.
    bool fault_after(std::string_view message) { return fault_at(message, pos_); }
    // Columns count bytes from 1: through `fault`, offset 4 is column 5, and the end of a 10-byte
    // input is column 10. The line is fixed at 1, as a text from `read_line` holds no line feed.
    bool fault_at(std::string_view message, std::size_t column) {
        error_.assign(message);
        error_ += " at line 1 column ";
        append_decimal(error_, static_cast<std::uint64_t>(column));
        return false;
    }
    // A fault in building the message from what was read: no position.
    bool refuse(std::string text) {
        error_ = std::move(text);
        return false;
    }

    void skip_white_space() {
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++pos_;
        }
    }

    bool parse_tag(const MessageDef& def, std::size_t& variant);
    bool parse_value(Value& out);
    bool parse_scalar(Scalar* out);
    bool parse_literal(std::string_view rest);
    bool parse_string(Text* out);
    bool parse_escape();
    bool parse_unicode_escape();
    bool parse_hex4(std::uint32_t& value);
    bool parse_number(Scalar* out);
    bool expect_colon();
    bool build(const MessageDef& def, std::size_t variant, bool array_form, Decoded& out);
    bool decode_field(const FieldDef& field, const Value& value, FieldValue& out);
    std::string found(const Scalar& value) const;

    std::string_view in_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string scratch_;
    std::string error_;
    HeldList held_;
};

bool Reader::decode(const MessageDef& def, Decoded& out) {
    skip_white_space();
    if (pos_ == in_.size()) return fault("EOF while parsing a value");
    // Means no tag yet. Both forms below are left only with a tag found or an error, so `build`
    // gets a real index.
    std::size_t variant = std::numeric_limits<std::size_t>::max();
    bool have_tag = false;
    bool array_form = false;
    char c = in_[pos_];
    if (c == '{') {
        depth_ = 1;
        ++pos_;
        for (bool first = true;; first = false) {
            skip_white_space();
            if (pos_ == in_.size()) return fault("EOF while parsing an object");
            char d = in_[pos_];
            if (d == '}') {
                if (!have_tag) return fault("missing field `type`");
                ++pos_;
                break;
            }
            if (!first) {
                if (d != ',') return fault("expected `,` or `}`");
                ++pos_;
                skip_white_space();
                if (pos_ == in_.size()) return fault("EOF while parsing a value");
                d = in_[pos_];
                if (d == '}') return fault("trailing comma");
            }
            if (d != '"') return fault("key must be a string");
            ++pos_;
            Text key;
            if (!parse_string(&key)) return false;
            // The key is compared after decoding, so one with its t written as an escape is the
            // tag as well.
            if (view(key) == "type") {
                if (have_tag) return fault_after("duplicate field `type`");
                if (!expect_colon() || !parse_tag(def, variant)) return false;
                have_tag = true;
            } else {
                if (!expect_colon()) return false;
                // Kept without a look at the name: unknown and duplicate fields can be judged only
                // when the variant is known.
                Held& held = held_.add();
                held.key = key;
                if (!parse_value(held.value)) return false;
            }
        }
    } else if (c == '[') {
        // The array form has the tag first and then the values in the order of the variant's
        // fields.
        array_form = true;
        depth_ = 1;
        ++pos_;
        skip_white_space();
        if (pos_ == in_.size()) return fault("EOF while parsing a list");
        if (in_[pos_] == ']') return fault("missing field `type`");
        if (!parse_tag(def, variant)) return false;
        for (;;) {
            skip_white_space();
            if (pos_ == in_.size()) return fault("EOF while parsing a list");
            char d = in_[pos_];
            if (d == ']') {
                ++pos_;
                break;
            }
            if (d != ',') return fault("expected `,` or `]`");
            ++pos_;
            skip_white_space();
            if (pos_ == in_.size()) return fault("EOF while parsing a value");
            if (in_[pos_] == ']') return fault("trailing comma");
            if (!parse_value(held_.add().value)) return false;
        }
    } else {
        // Neither form, but the value is still read, so that bad syntax is reported as such and a
        // sound value can be named: 5 gives "invalid type: integer `5`".
        Scalar value;
        if (!parse_scalar(&value)) return false;
        std::string message = "invalid type: ";
        message += found(value);
        message += ", expected internally tagged enum ";
        message += def.name;
        return fault_after(message);
    }
    depth_ = 0;
    if (!build(def, variant, array_form, out)) return false;
    skip_white_space();
    if (pos_ != in_.size()) return fault("trailing characters");
    return true;
}

bool Reader::expect_colon() {
    skip_white_space();
    if (pos_ == in_.size()) return fault("EOF while parsing an object");
    if (in_[pos_] != ':') return fault("expected `:`");
    ++pos_;
    return true;
}

// The tag is read as a variant name: only a string will do, and it must be one of the tags.
bool Reader::parse_tag(const MessageDef& def, std::size_t& variant) {
    skip_white_space();
    if (pos_ == in_.size()) return fault("EOF while parsing a value");
    char c = in_[pos_];
    if (c == '"') {
        ++pos_;
        Text text;
        if (!parse_string(&text)) return false;
        std::string_view tag = view(text);
        for (std::size_t i = 0; i < def.variants.size(); ++i) {
            if (def.variants[i].tag == tag) {
                variant = i;
                return true;
            }
        }
        std::vector<std::string_view> tags;
        for (const auto& v : def.variants) tags.push_back(v.tag);
        std::string message = "unknown variant `";
        message += tag;
        message += "`, expected ";
        message += name_list(tags);
        return fault_after(message);
    }
    if (c == '[') return fault("invalid type: sequence, expected variant identifier");
    if (c == '{') return fault("invalid type: map, expected variant identifier");
    Scalar value;
    if (!parse_scalar(&value)) return false;
    return fault_after("invalid type: " + found(value) + ", expected variant identifier");
}

// One whole value, containers walked with an explicit stack so that hostile nesting cannot exhaust
// the native one.
bool Reader::parse_value(Value& out) {
    // One open container. `first` is true until a member has been started, which tells whether a
    // comma is due.
    struct Frame {
        bool object;
        bool first;
        Scalar* node;  // where to count members, when anyone looks at them
    };
    // Large enough: the outer container already counts as one in `depth_`, so at most 126 more are
    // open here.
    std::array<Frame, kMaxDepth> frames;
    int top = 0;
    // Where the next value is recorded; null when it is only checked for syntax. For
    // {"a":{},"b":[1]} `self` becomes a map with count 2, `first_key` is a, `first` is a map with
    // count 0, and the list leaves no trace.
    Scalar* sink = &out.self;
    for (;;) {
        skip_white_space();
        if (pos_ == in_.size()) return fault("EOF while parsing a value");
        char c = in_[pos_];
        if (c == '{' || c == '[') {
            if (depth_ >= kMaxDepth) return fault("recursion limit exceeded");
            ++depth_;
            ++pos_;
            if (sink) sink->kind = c == '{' ? Kind::map : Kind::sequence;
            // The frame keeps the sink so that members are counted for `self` and for `first`, and
            // for nothing deeper.
            frames[top++] = Frame{c == '{', true, sink};
        } else if (!parse_scalar(sink)) {
            return false;
        }
        // Close what ends here and find the next value to read.
        for (;;) {
            if (top == 0) return true;
            Frame& frame = frames[top - 1];
            skip_white_space();
            if (pos_ == in_.size())
                return fault(frame.object ? "EOF while parsing an object" : "EOF while parsing a list");
            char d = in_[pos_];
            if (d == (frame.object ? '}' : ']')) {
                ++pos_;
                --depth_;
                --top;
                continue;
            }
            if (!frame.first) {
                if (d != ',') return fault(frame.object ? "expected `,` or `}`" : "expected `,` or `]`");
                ++pos_;
                skip_white_space();
                if (pos_ == in_.size()) return fault("EOF while parsing a value");
                d = in_[pos_];
                if (d == (frame.object ? '}' : ']')) return fault("trailing comma");
            }
            frame.first = false;
            // `top == 1` must be tested first: the root's node is set, but a deeper one may be
            // null.
            bool first_of_root = top == 1 && frame.node->count == 0;
            if (frame.object) {
                if (d != '"') return fault("key must be a string");
                ++pos_;
                if (!parse_string(first_of_root ? &out.first_key : nullptr) || !expect_colon()) return false;
            }
            if (frame.node) ++frame.node->count;
            sink = first_of_root && frame.object ? &out.first : nullptr;
            break;
        }
    }
}

// Reads one string, literal or number at `pos_`, which must be inside the input with white space
// skipped. With a null `out` the value is checked and dropped. Containers are for the caller to
// handle: here their first byte is a fault.
bool Reader::parse_scalar(Scalar* out) {
    char c = in_[pos_];
    switch (c) {
        case '"':
            ++pos_;
            if (!parse_string(out ? &out->text : nullptr)) return false;
            if (out) out->kind = Kind::string;
            return true;
        case 'n':
            if (!parse_literal("null")) return false;
            if (out) out->kind = Kind::null;
            return true;
        case 't':
        case 'f':
            if (!parse_literal(c == 't' ? "true" : "false")) return false;
            if (out) {
                out->kind = Kind::boolean;
                out->boolean = c == 't';
            }
            return true;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return parse_number(out);
        default: return fault("expected value");
    }
}

// Matches the rest of a word whose first letter the caller has seen. Nothing after the word is
// looked at, so the x of `truex` is left to the caller.
bool Reader::parse_literal(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
        if (pos_ == in_.size()) return fault("EOF while parsing a value");
        if (in_[pos_] != word[i]) return fault("expected ident");
    }
    return true;
}

// Reads a string from just after its opening quote to just past the closing one. Without an escape
// the result is a slice of the input and nothing is copied; from the first escape on, the text is
// gathered in the scratch. For ab, an escaped line feed and c, the scratch gets those three pieces
// in turn and the text has length 4.
bool Reader::parse_string(Text* out) {
    const std::size_t size = in_.size();
    const char* data = in_.data();
    std::size_t start = pos_;
    std::size_t decoded_from = std::string::npos;  // where this string begins in the scratch
    for (;;) {
        while (pos_ < size && kPlainStringByte[static_cast<unsigned char>(data[pos_])]) ++pos_;
        if (pos_ == size) return fault("EOF while parsing a string");
        char c = data[pos_];
        if (c == '"') {
            Text text;
            if (decoded_from == std::string::npos) {
                text = Text{start, pos_ - start, false};
            } else {
                scratch_.append(data + start, pos_ - start);
                text = Text{decoded_from, scratch_.size() - decoded_from, true};
            }
            // The position still stands at the closing quote, so that is where the fault is
            // placed.
            if (!is_valid_utf8(view(text))) return fault("invalid unicode code point");
            ++pos_;
            if (out) {
                *out = text;
            } else if (decoded_from != std::string::npos) {
                // Nobody wants this text, so its bytes are taken off again; they are the last ones
                // in the scratch.
                scratch_.resize(decoded_from);
            }
            return true;
        }
        if (c == '\\') {
            if (decoded_from == std::string::npos) decoded_from = scratch_.size();
            scratch_.append(data + start, pos_ - start);
            ++pos_;
            if (!parse_escape()) return false;
            start = pos_;
            continue;
        }
        return fault("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

bool Reader::parse_escape() {
    if (pos_ == in_.size()) return fault("EOF while parsing a string");
    // Moved past the letter at once, so that `fault_after` gives the column of the letter itself.
    char c = in_[pos_++];
    switch (c) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': return parse_unicode_escape();
        default: return fault_after("invalid escape");
    }
}

bool Reader::parse_hex4(std::uint32_t& value) {
    if (in_.size() - pos_ < 4) {
        pos_ = in_.size();
        return fault("EOF while parsing a string");
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = in_[pos_];
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return fault("invalid escape");
        }
        // For the digits 00e9 the value goes 0, 0, 14, 233.
        value = value * 16 + digit;
        ++pos_;
    }
    return true;
}

// After "\u": one code unit, or a surrogate pair written as two escapes.
bool Reader::parse_unicode_escape() {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fault_after("lone leading surrogate in hex escape");
    // Outside both surrogate ranges the unit is the code point itself, 0 included, which puts a
    // zero byte in the text.
    if (unit < 0xD800 || unit > 0xDBFF) {
        append_utf8(scratch_, unit);
        return true;
    }
    for (char expected : {'\\', 'u'}) {
        if (pos_ == in_.size()) return fault("EOF while parsing a string");
        if (in_[pos_] != expected) return fault("unexpected end of hex escape");
        ++pos_;
    }
    std::uint32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fault_after("lone leading surrogate in hex escape");
    // Each half brings 10 bits: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
    append_utf8(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
}

// A JSON number. Integers without fraction or exponent stay integers when they fit (unsigned, or
// negative down to the smallest signed 64-bit value); everything else, -0 included, is a double.
bool Reader::parse_number(Scalar* out) {
    // The text is scanned by the JSON grammar first, because `std::from_chars` also takes forms
    // that JSON forbids, such as 01.
    const std::size_t size = in_.size();
    const std::size_t start = pos_;
    bool negative = false;
    if (in_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ == size) return fault("EOF while parsing a value");
    std::uint64_t integer = 0;
    bool overflow = false;
    std::size_t digits_from = pos_;
    char c = in_[pos_];
    if (c == '0') {
        ++pos_;
        if (pos_ < size && is_digit(in_[pos_])) return fault("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (pos_ < size && is_digit(in_[pos_])) {
            std::uint64_t digit = in_[pos_] - '0';
            // Tests whether the next step would pass the 64-bit limit: after 1844674407370955161
            // the digit 5 still fits and 6 does not. On overflow `integer` wraps, and its value is
            // not used again, as the number is then read as a double.
            if (integer > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            integer = integer * 10 + digit;
            ++pos_;
        }
    } else {
        return fault("invalid number");
    }
    std::size_t integer_digits = pos_ - digits_from;
    bool fraction = false, exponent = false;
    if (pos_ < size && in_[pos_] == '.') {
        fraction = true;
        ++pos_;
        std::size_t from = pos_;
        while (pos_ < size && is_digit(in_[pos_])) ++pos_;
        if (pos_ == from) return fault(pos_ == size ? "EOF while parsing a value" : "invalid number");
    }
    std::int64_t exponent_value = 0;
    if (pos_ < size && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        exponent = true;
        ++pos_;
        bool exponent_negative = false;
        if (pos_ < size && (in_[pos_] == '+' || in_[pos_] == '-')) {
            exponent_negative = in_[pos_] == '-';
            ++pos_;
        }
        if (pos_ == size) return fault("EOF while parsing a value");
        if (!is_digit(in_[pos_])) return fault("invalid number");
        while (pos_ < size && is_digit(in_[pos_])) {
            // Growth stops once the value has reached 2^40, so a very long exponent cannot
            // overflow; its digits are still consumed. Only the range check below uses this value.
            if (exponent_value < (std::int64_t{1} << 40)) exponent_value = exponent_value * 10 + (in_[pos_] - '0');
            ++pos_;
        }
        if (exponent_negative) exponent_value = -exponent_value;
    }
    if (!fraction && !exponent && !overflow) {
        if (!negative) {
            if (out) {
                out->kind = Kind::unsigned_int;
                out->unsigned_value = integer;
            }
            return true;
        }
        // Zero goes on to the double, which can keep the minus sign. The limit is 2^63, the size
        // of the smallest signed value.
        if (integer != 0 && integer <= std::uint64_t{1} << 63) {
            if (out) {
                out->kind = Kind::negative_int;
                // Negated while unsigned, where 2^63 is no special case: 5 becomes 2^64 - 5, which
                // converts to -5.
                out->negative_value = static_cast<std::int64_t>(0 - integer);
            }
            return true;
        }
    }
    double value = 0;
    // An integer too large for 64 bits comes here as well, so 18446744073709551616 is a floating
    // value and no integer field takes it.
    auto [end, ec] = std::from_chars(in_.data() + start, in_.data() + pos_, value);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: find which by where the first significant digit
        // stands. Too small reads as zero; too large is refused.
        std::int64_t magnitude;
        // Only the sign of `magnitude` counts. 1e400 gives 1 + 400 = 401 and is refused; 1e-400
        // gives 1 - 400 = -399 and becomes zero.
        if (in_[digits_from] != '0') {
            magnitude = static_cast<std::int64_t>(integer_digits) + exponent_value;
        } else {
            // A number that starts with 0 and is out of range must have a nonzero digit after the
            // point. For 0.001e-400 two zeros are counted and the magnitude is -402.
            std::size_t zeros = 0;
            std::size_t i = digits_from + 2;  // after "0."
            while (i < size && in_[i] == '0') ++zeros, ++i;
            magnitude = exponent_value - static_cast<std::int64_t>(zeros);
        }
        if (magnitude > 0) return fault_after("number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != in_.data() + pos_) {
        return fault_after("invalid number");
    }
    if (out) {
        out->kind = Kind::floating;
        out->floating = value;
    }
    return true;
}

// Sorts the held values into `out.fields` by position or by name. On a fault `out` may be partly
// filled; `decode_tagged` then drops it.
bool Reader::build(const MessageDef& def, std::size_t variant, bool array_form, Decoded& out) {
    const VariantDef& v = def.variants[variant];
    out.variant = variant;
    const std::size_t field_count = v.fields.size();
    auto length_in_sequence = [](std::size_t count) {
        return count == 1 ? std::string("1 element in sequence") : std::to_string(count) + " elements in sequence";
    };
    if (array_form) {
        for (std::size_t i = 0; i < field_count; ++i) {
            // The tag is not counted: with two fields and one value the message says length 1 and
            // 2 elements.
            if (i >= held_.size()) {
                std::string message = "invalid length " + std::to_string(i) + ", expected struct variant ";
                message += def.name;
                message += "::";
                message += v.name;
                message += " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
                return refuse(std::move(message));
            }
            if (!decode_field(v.fields[i], held_[i].value, out.fields[i])) return false;
        }
        // Checked after the fields, so a wrong type among the expected values is reported ahead of
        // surplus ones. Here a variant without fields refuses extra values, unlike in the object
        // form.
        if (held_.size() > field_count) {
            return refuse("invalid length " + std::to_string(held_.size()) + ", expected " +
                          length_in_sequence(field_count));
        }
        return true;
    }
    if (field_count == 0) return true;  // a variant without fields ignores whatever else it holds
    // Indexed by field position, so no variant may have more than `kMaxFields` fields.
    std::array<bool, kMaxFields> seen{};
    for (std::size_t h = 0; h < held_.size(); ++h) {
        std::string_view key = view(held_[h].key);
        std::size_t index = field_count;
        for (std::size_t i = 0; i < field_count; ++i) {
            if (v.fields[i].name == key) {
                index = i;
                break;
            }
        }
        if (index == field_count) {
            std::vector<std::string_view> names;
            for (const auto& f : v.fields) names.push_back(f.name);
            std::string message = "unknown field `";
            message += key;
            message += "`, expected ";
            message += name_list(names);
            return refuse(std::move(message));
        }
        // A repeated member is an error; neither value wins.
        if (seen[index]) return refuse("duplicate field `" + std::string(v.fields[index].name) + "`");
        if (!decode_field(v.fields[index], held_[h].value, out.fields[index])) return false;
        seen[index] = true;
    }
    // Every field is required. A member that is null counts as present, but `decode_field` has
    // refused it by then.
    for (std::size_t i = 0; i < field_count; ++i) {
        if (!seen[i]) return refuse("missing field `" + std::string(v.fields[i].name) + "`");
    }
    return true;
}

// Turns one held value into `out`: integers, booleans and the index of a name go into `number`,
// strings into `text`. No type is converted to another, so neither 5.0 nor "5" fills an integer
// field.
bool Reader::decode_field(const FieldDef& field, const Value& value, FieldValue& out) {
    const Scalar& s = value.self;
    auto wrong_type = [&](std::string_view expected) {
        std::string message = "invalid type: ";
        message += found(s);
        message += ", expected ";
        message += expected;
        return refuse(std::move(message));
    };
    switch (field.type) {
        case FieldType::u16:
        case FieldType::u32:
        case FieldType::u64: {
            std::string_view name = field.type == FieldType::u16 ? "u16" : field.type == FieldType::u32 ? "u32" : "u64";
            std::uint64_t max = field.type == FieldType::u16   ? 0xFFFF
                                : field.type == FieldType::u32 ? 0xFFFFFFFF
                                                               : std::numeric_limits<std::uint64_t>::max();
            if (s.kind == Kind::unsigned_int && s.unsigned_value <= max) {
                out.number = s.unsigned_value;
                return true;
            }
            // An integer out of range is a wrong value, anything else a wrong type: 65536 for a
            // u16 gives "invalid value: integer `65536`, expected u16".
            if (s.kind == Kind::unsigned_int || s.kind == Kind::negative_int) {
                std::string message = "invalid value: ";
                message += found(s);
                message += ", expected ";
                message += name;
                return refuse(std::move(message));
            }
            return wrong_type(name);
        }
        case FieldType::boolean:
            if (s.kind != Kind::boolean) return wrong_type("a boolean");
            out.number = s.boolean ? 1 : 0;
            return true;
        case FieldType::string:
            if (s.kind != Kind::string) return wrong_type("a string");
            out.text.assign(view(s.text));
            return true;
        case FieldType::overlay_surface:
        case FieldType::deactivate_reason: {
            // Both name types work alike: the value is a name, or a map with that name as its only
            // key and null or an empty map under it.
            std::span<const std::string_view> names = field.type == FieldType::overlay_surface
                                                          ? std::span<const std::string_view>(kSurfaceNames)
                                                          : std::span<const std::string_view>(kReasonNames);
            std::string_view name;
            if (s.kind == Kind::string) {
                name = view(s.text);
            } else if (s.kind == Kind::map) {
                if (s.count != 1) return refuse("invalid value: map, expected map with a single key");
                name = view(value.first_key);
            } else {
                return wrong_type("string or map");
            }
            // The result is the position in the list, so reordering the names changes the numbers
            // given out.
            std::size_t index = 0;
            while (index < names.size() && names[index] != name) ++index;
            if (index == names.size()) {
                std::string message = "unknown variant `";
                message += name;
                message += "`, expected ";
                message += name_list(names);
                return refuse(std::move(message));
            }
            if (s.kind == Kind::map) {
                const Scalar& unit = value.first;
                bool empty_map = unit.kind == Kind::map && unit.count == 0;
                if (unit.kind != Kind::null && !empty_map) {
                    return refuse("invalid type: " + found(unit) + ", expected unit");
                }
            }
            out.number = index;
            return true;
        }
    }
    return refuse("unsupported field type");
}

// Describes a value for an error text, such as "integer `-5`" or "boolean `true`". Containers are
// named by their kind alone.
std::string Reader::found(const Scalar& value) const {
    switch (value.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_int: {
            std::string text = "integer `";
            append_decimal(text, value.unsigned_value);
            return text + "`";
        }
        case Kind::negative_int: {
            std::string text = "integer `";
            append_decimal(text, value.negative_value);
            return text + "`";
        }
        case Kind::floating: return found_float(value.floating);
        case Kind::string: return found_string(view(value.text));
        case Kind::sequence: return "sequence";
        case Kind::map: return "map";
    }
    return "value";
}

}  // namespace

// The Reader works on views into `input`, which must stay unchanged until this returns.
Result<Decoded> decode_tagged(std::string_view input, const MessageDef& def) {
    Reader reader(input);
    Decoded decoded;
    if (!reader.decode(def, decoded)) return err(reader.take_error());
    return decoded;
}

// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` for three; an empty list
// gives an empty text.
std::string name_list(std::span<const std::string_view> names) {
    std::string text;
    if (names.size() >= 3) text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " or " : ", ";
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

std::string found_float(double value) { return "floating point `" + shortest_double(value) + "`"; }

std::string found_string(std::string_view text) {
    std::string out = "string \"";
    static constexpr char kHex[] = "0123456789abcdef";
    // Writes hex digits without leading zeros: 0x1B has 1b between the braces, 7 has just 7.
    auto code_escape = [&](unsigned value) {
        out += "\\u{";
        if (value >= 16) out += kHex[value >> 4];
        out += kHex[value & 15];
        out += '}';
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    code_escape(c);
                } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // With C2 in front the second byte equals the code point: C2 85 is U+0085.
                    code_escape(static_cast<unsigned char>(text[i + 1]));  // C1 control, U+0080..U+009F
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string shortest_double(double value) {
    // Zero and -0.0 compare equal, so the sign bit has to decide.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    char buffer[64];
    // Without a precision this gives the fewest digits that read back as the same double; only
    // their layout is decided below.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, end - buffer);  // [-]d[.ddd]e(+|-)xx
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    // `std::from_chars` takes a minus sign but no plus sign.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // value = 0.digits × 10^kk
    // A whole number: 1500 has the digits 15 and kk 4, so two zeros are added and the text is
    // 1500.0. From 1e16 on, kk is at least 17 and the exponent form is used.
    if (kk >= length && kk <= 16) {
        out += digits;
        out.append(kk - length, '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // 12.5 has the digits 125 and kk 2, so the point goes after 12.
        out.append(digits, 0, kk);
        out += '.';
        out.append(digits, kk);
    } else if (kk > -5 && kk <= 0) {
        // 0.001 has the digit 1 and kk -2, so two zeros follow the point. 1e-5 is still written
        // this way; 1e-6 has kk -5 and takes the exponent form.
        out += "0.";
        out.append(-kk, '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Appends `text` as a quoted JSON string. Runs that need no change are copied in one piece; a byte
// from 0x80 up ends the run so that its sequence can be checked.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    auto end = p + text.size();
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        out.append(reinterpret_cast<const char*>(run), p - run);
        if (p == end) break;
        unsigned char c = *p;
        if (c >= 0x80) {
            auto decoded = decode_utf8(std::string_view(reinterpret_cast<const char*>(p), end - p), 0);
            if (decoded.valid) {
                out.append(reinterpret_cast<const char*>(p), decoded.length);
            } else {
                // An invalid sequence is replaced by U+FFFD, written here as its three UTF-8
                // bytes, and the rest of the text is kept.
                out += "\xEF\xBF\xBD";
            }
            // The loop moves on only by this length, so it must be at least 1 for an invalid
            // sequence too.
            p += decoded.length;
            continue;
        }
        ++p;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Only bytes below 0x20 get here, so two digits after the 00 are enough: 0x1F ends
                // in 001f.
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out += '"';
}

}  // namespace quellix::overlay::protocol::detail
