#include "exchange/book_frame.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace exchange {
namespace {

// Deeper than any frame the exchange sends; a deeper frame takes the document path.
constexpr int kMaxDepth = 32;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

bool isBookType(std::string_view t) {
  return t == "subscribed/order_book" || t == "update/order_book";
}

// A key's test against a name of known length: a compare the compiler inlines, not a call.
template <size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Flags, in eight bytes of string text, those that end a plain run: a quote, a backslash, a
// control character or a byte of a multi-byte character. Borrows can flag bytes above a flagged
// one, never below it, so the lowest flag is exact, and it is the only one used.
inline uint64_t runStops(uint64_t w) {
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t backslash = w ^ (kOnes * '\\');
  uint64_t isQuote = (quote - kOnes) & ~quote;
  uint64_t isBackslash = (backslash - kOnes) & ~backslash;
  uint64_t isControl = (w - kOnes * 0x20) & ~w;
  return (isQuote | isBackslash | isControl | w) & kHighs;
}

// The first byte from p on that ends a plain run of string text, or end.
inline const char* plainRunEnd(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (uint64_t stops = runStops(w)) return p + (__builtin_ctzll(stops) >> 3);
    p += 8;
  }
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// Reads JSON by the document parser's grammar, byte by byte, refusing whatever it cannot vouch
// for. Strings are taken only without escapes: their bytes are then their text.
class Reader {
 public:
  explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool frame(BookFrame& out, std::vector<LevelView>& asks, std::vector<LevelView>& bids) {
    if (peek() != '{') return false;
    bool ok = members([&](std::string_view key) {
      if (is(key, "type")) {
        // Anything but a book frame is the document path's, the sooner the better.
        return text(out.type) && isBookType(out.type);
      }
      if (is(key, "channel")) return text(out.channel);
      if (is(key, "order_book")) {
        out.hasBook = true;
        return book(out.book, asks, bids);
      }
      // A server error is reported by the document path.
      if (is(key, "error")) return null();
      return skip(1);
    });
    skipSpace();
    return ok && p_ == end_ && isBookType(out.type) && out.hasBook;
  }

 private:
  enum class Number { bad, int64, uint64, decimal };

  // An `order_book` payload by decodeBookView's rules; the spans point into asks and bids.
  bool book(BookMessageView& out, std::vector<LevelView>& asks, std::vector<LevelView>& bids) {
    asks.clear();
    bids.clear();
    out.offset = 0;
    out.nonce.reset();
    out.beginNonce.reset();
    bool ok = peek() == '{' ? members([&](std::string_view key) {
      if (is(key, "asks")) return levels(asks);
      if (is(key, "bids")) return levels(bids);
      if (is(key, "offset")) return null() || integer(out.offset);
      if (is(key, "nonce")) return optionalInteger(out.nonce);
      if (is(key, "begin_nonce")) return optionalInteger(out.beginNonce);
      return skip(2);
    })
                            : null();
    out.asks = asks;
    out.bids = bids;
    return ok;
  }

  // One side's levels by readLevels' rules: null clears the list, a null level is an empty one,
  // null texts stay empty, other keys are read and ignored.
  bool levels(std::vector<LevelView>& out) {
    out.clear();
    if (peek() != '[') return null();
    return items([&] {
      LevelView& level = out.emplace_back();
      if (compactLevel(level)) return true;
      if (peek() != '{') return null();
      return members([&](std::string_view key) {
        if (is(key, "price")) return text(level.price);
        if (is(key, "size")) return text(level.size);
        return skip(4);
      });
    });
  }

  static constexpr std::string_view kPrice = R"({"price":")";
  static constexpr std::string_view kSize = R"(","size":")";

  // A level as the exchange writes it, {"price":"…","size":"…"} without white space, read
  // straight through; false, with nothing read, for any other spelling.
  //
  // Where each level starts would hang on where the texts of the level before end, a chain of
  // searches that each wait for the last. The texts of a book's levels mostly have the lengths
  // of the level before, so those lengths are tried first: checked, they put the next level's
  // start at a known distance, and the checks run beside one another.
  bool compactLevel(LevelView& level) {
    if (!startsWith(p_, kPrice)) return false;
    const char* price = p_ + kPrice.size();
    if (!textsAt(price, priceLength_, sizeLength_, level)) {
      const char* priceEnd = nextQuote(price);
      if (static_cast<size_t>(end_ - priceEnd) < kSize.size()) return false;
      const char* size = priceEnd + kSize.size();
      size_t priceLength = static_cast<size_t>(priceEnd - price);
      size_t sizeLength = static_cast<size_t>(nextQuote(size) - size);
      if (!textsAt(price, priceLength, sizeLength, level)) return false;
      priceLength_ = priceLength;
      sizeLength_ = sizeLength;
    }
    p_ = level.size.data() + level.size.size() + 2;
    return true;
  }

  // Whether a price of `priceLength` bytes at `price` and a size of `sizeLength` bytes make a
  // whole level there: plain texts, each closed by its quote, the size by the level's brace.
  [[gnu::always_inline]] bool textsAt(const char* price, size_t priceLength, size_t sizeLength,
                                      LevelView& level) const {
    if (static_cast<size_t>(end_ - price) < priceLength + kSize.size() + sizeLength + 2) {
      return false;
    }
    const char* priceEnd = price + priceLength;
    const char* size = priceEnd + kSize.size();
    const char* sizeEnd = size + sizeLength;
    std::string_view priceText(price, priceLength), sizeText(size, sizeLength);
    if (!startsWith(priceEnd, kSize) || sizeEnd[0] != '"' || sizeEnd[1] != '}' ||
        !plainText(priceText) || !plainText(sizeText)) {
      return false;
    }
    level = LevelView{priceText, sizeText};
    return true;
  }

  // The first quote from p on, or the end.
  const char* nextQuote(const char* p) const {
    while (end_ - p >= 8) {
      uint64_t x = word(p) ^ (kOnes * '"');
      if (uint64_t quotes = (x - kOnes) & ~x & kHighs) return p + (__builtin_ctzll(quotes) >> 3);
      p += 8;
    }
    while (p < end_ && *p != '"') ++p;
    return p;
  }

  // Whether a text holds only bytes that stand for themselves in a string: no backslash, no
  // control character, nothing of a multi-byte character.
  [[gnu::always_inline]] bool plainText(std::string_view t) const {
    if (t.size() < 8 && end_ - t.data() >= 8) {
      return (runStops(word(t.data())) & ((uint64_t{1} << (8 * t.size())) - 1)) == 0;
    }
    return plainRunEnd(t.data(), t.data() + t.size()) == t.data() + t.size();
  }

  // Whether the bytes at p are s, of 8 to 16 bytes: two overlapping words each, no call.
  bool startsWith(const char* p, std::string_view s) const {
    size_t n = s.size();
    return static_cast<size_t>(end_ - p) >= n && word(p) == word(s.data()) &&
           word(p + n - 8) == word(s.data() + n - 8);
  }

  static uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }

  // An object's members, `member` reading each value; the reader is on the opening brace.
  template <class Member>
  bool members(Member&& member) {
    ++p_;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (peek() != '"' || !string(key) || !eat(':') || !member(key)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // An array's items, `item` reading each; the reader is on the opening bracket.
  template <class Item>
  bool items(Item&& item) {
    ++p_;
    if (eat(']')) return true;
    for (;;) {
      if (!item()) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // Any value, read to its end and checked, nested no deeper than kMaxDepth.
  bool skip(int depth) {
    switch (peek()) {
      case '"': {
        std::string_view s;
        return string(s);
      }
      case '{':
        return depth < kMaxDepth && members([&](std::string_view) { return skip(depth + 1); });
      case '[':
        return depth < kMaxDepth && items([&] { return skip(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number() != Number::bad;
    }
  }

  // A string, or null, which leaves the text as it is.
  bool text(std::string_view& out) { return peek() == '"' ? string(out) : null(); }

  // An integer that fits 64 signed bits, as the document path reads one: no fraction, no
  // exponent.
  bool integer(int64_t& out) { return number(&out) == Number::int64; }

  bool optionalInteger(std::optional<int64_t>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    int64_t v;
    if (!integer(v)) return false;
    out = v;
    return true;
  }

  bool null() { return peek() == 'n' && literal("null"); }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string's text; the reader is on its opening quote. Multi-byte characters must be well
  // formed UTF-8; an escape is refused.
  bool string(std::string_view& out) {
    const char* start = ++p_;
    for (;;) {
      p_ = plainRunEnd(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (!utf8Character()) return false;
    }
  }

  // One multi-byte character (no overlong form, no surrogate, nothing past U+10FFFF); false for
  // any other byte, which includes a backslash and a control character.
  bool utf8Character() {
    auto at = [&](size_t i) { return static_cast<unsigned char>(p_[i]); };
    auto follows = [&](size_t n) {
      if (static_cast<size_t>(end_ - p_) < n) return false;
      for (size_t i = 1; i < n; ++i) {
        if ((at(i) & 0xC0) != 0x80) return false;
      }
      return true;
    };
    unsigned lead = at(0);
    size_t n;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
    } else {
      return false;
    }
    if (!follows(n)) return false;
    unsigned second = at(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    p_ += n;
    return true;
  }

  // A number by JSON's grammar that the document parser surely takes: an integer that fits 64
  // bits (signed, or unsigned when not negative), or a decimal of at most 19 digits with an
  // exponent that keeps it a normal double. Others are refused. An int64's value goes to `out`
  // when it is given.
  Number number(int64_t* out = nullptr) {
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || !isDigit(*p_)) return Number::bad;
    p_ = *p_ == '0' ? p_ + 1 : digitsEnd(p_);
    size_t count = static_cast<size_t>(p_ - digits);
    bool decimal = false;
    if (p_ < end_ && *p_ == '.') {
      const char* fraction = ++p_;
      p_ = digitsEnd(p_);
      if (p_ == fraction) return Number::bad;
      count += static_cast<size_t>(p_ - fraction);
      decimal = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exponent = p_;
      p_ = digitsEnd(p_);
      size_t n = static_cast<size_t>(p_ - exponent);
      int e = 0;
      for (size_t i = 0; i < n && i < 4; ++i) e = e * 10 + (exponent[i] - '0');
      if (n == 0 || n > 3 || e > 280) return Number::bad;
      decimal = true;
    }
    if (decimal) return count <= 19 ? Number::decimal : Number::bad;
    // Up to 18 digits fit either way, which is all a skipped number needs to know.
    if (!out && count <= 18) return Number::int64;
    if (count > 20) return Number::bad;
    uint64_t v = 0;
    for (const char* d = digits; d < p_; ++d) {
      if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
          __builtin_add_overflow(v, static_cast<uint64_t>(*d - '0'), &v)) {
        return Number::bad;
      }
    }
    constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
    int64_t value;
    if (negative) {
      if (v > kMaxSigned + 1) return Number::bad;
      value = v == kMaxSigned + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    } else if (v > kMaxSigned) {
      return Number::uint64;
    } else {
      value = static_cast<int64_t>(v);
    }
    if (out) *out = value;
    return Number::int64;
  }

  // The end of the run of digits from p on.
  const char* digitsEnd(const char* p) const {
    while (end_ - p >= 8) {
      uint64_t w = word(p);
      uint64_t low = w & ~kHighs;
      uint64_t digit = (low + kOnes * (0x80 - '0')) & ~(low + kOnes * (0x80 - '9' - 1)) & ~w;
      if (uint64_t other = ~digit & kHighs) return p + (__builtin_ctzll(other) >> 3);
      p += 8;
    }
    while (p < end_ && isDigit(*p)) ++p;
    return p;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The next byte after white space; NUL at the end, which no rule takes (nor a NUL byte).
  char peek() {
    skipSpace();
    return p_ < end_ ? *p_ : '\0';
  }

  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  // The lengths of the last compact level's texts.
  size_t priceLength_ = 0;
  size_t sizeLength_ = 0;
};

}  // namespace

bool readBookFrame(std::string_view message, BookFrame& out, std::vector<LevelView>& asks,
                   std::vector<LevelView>& bids) {
  out = BookFrame{};
  return Reader(message).frame(out, asks, bids);
}

}  // namespace exchange
