// Splits module text into tokens. Every token knows its line and column and
// whether a line break or other blank comes before it: a line break ends a
// rule body's expression, and a blank before "[", "(" or "." ends a
// reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::rego {

enum class Tok : std::uint8_t {
  eof,
  ident,
  number,
  string,   // quoted or raw; `text` holds the decoded content
  lbrace,
  rbrace,
  lbrack,
  rbrack,
  lparen,
  rparen,
  dot,
  comma,
  semicolon,
  colon,
  assign,   // :=
  unify,    // =
  eq,       // ==
  neq,      // !=
  lt,
  lte,
  gt,
  gte,
  plus,
  minus,
  star,
  slash,
  percent,
  pipe,
  amp,
};

struct Token {
  Tok kind = Tok::eof;
  std::string text;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool newline_before = false;
  bool space_before = false;
};

struct LexError {
  std::string message;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// Tokens of the whole text, ending with one eof token; or the first error.
bool tokenize(std::string_view text, std::vector<Token>& out, LexError& error);

const char* token_name(Tok t);

}  // namespace kiv::rego
