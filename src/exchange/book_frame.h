#pragma once

#include <string_view>
#include <vector>

#include "exchange/book.h"

namespace exchange {

// What a book frame of the stream holds: its type, channel and payload.
struct BookFrame {
  std::string_view type;
  std::string_view channel;
  bool hasBook = false;
  BookMessageView book;  // its spans point into the lists given to readBookFrame
};

// Reads a whole stream message as a book frame, in one pass over its bytes, with the result the
// document path would reach: the fields of the frame, its payload and levels by the rules of
// the stream header and decodeBookView, every other value checked down to its last byte. The
// texts are views into `message`, the levels go into `asks` and `bids`.
//
// False for any message that is not a well-formed book frame, and for what this reader does not
// vouch for (escapes, deep nesting, numbers near the limits of their type): the document path
// then decides and reports as it always has.
bool readBookFrame(std::string_view message, BookFrame& out, std::vector<LevelView>& asks,
                   std::vector<LevelView>& bids);

}  // namespace exchange
