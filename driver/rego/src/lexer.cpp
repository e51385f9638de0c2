#include "lexer.hpp"

#include <cctype>

#include "utf8.hpp"

namespace kiv::rego {

namespace {

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  Lexer(std::string_view text, std::vector<Token>& out, LexError& error) : s_(text), out_(out), error_(error) {}

  bool run() {
    bool newline = false, space = false;
    while (true) {
      // Blanks and comments.
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (c == '\n') {
          newline = space = true;
          advance();
        } else if (c == ' ' || c == '\t' || c == '\r') {
          space = true;
          advance();
        } else if (c == '#') {
          space = true;
          while (pos_ < s_.size() && s_[pos_] != '\n') advance();
        } else {
          break;
        }
      }
      Token t;
      t.line = line_;
      t.column = column_;
      t.newline_before = newline;
      t.space_before = space;
      newline = space = false;
      if (pos_ >= s_.size()) {
        t.kind = Tok::eof;
        out_.push_back(std::move(t));
        return true;
      }
      if (!scan(t)) return false;
      out_.push_back(std::move(t));
    }
  }

 private:
  void advance() {
    char c = s_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;
    }
  }

  bool fail(std::string message) {
    error_.message = std::move(message);
    error_.line = line_;
    error_.column = column_;
    return false;
  }

  bool scan(Token& t) {
    char c = s_[pos_];
    if (ident_start(c)) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && ident_char(s_[pos_])) advance();
      t.kind = Tok::ident;
      t.text = std::string(s_.substr(start, pos_ - start));
      return true;
    }
    if (digit(c) || (c == '.' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1]))) return scan_number(t);
    if (c == '"') return scan_string(t);
    if (c == '`') {
      std::uint32_t start_line = line_, start_column = column_;
      advance();
      std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '`') advance();
      if (pos_ >= s_.size()) {
        error_.message = "unterminated raw string";
        error_.line = start_line;
        error_.column = start_column;
        return false;
      }
      t.kind = Tok::string;
      t.text = std::string(s_.substr(start, pos_ - start));
      advance();
      return true;
    }
    char n = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
    auto two = [&](Tok k) {
      advance();
      advance();
      t.kind = k;
      return true;
    };
    auto one = [&](Tok k) {
      advance();
      t.kind = k;
      return true;
    };
    switch (c) {
      case '{': return one(Tok::lbrace);
      case '}': return one(Tok::rbrace);
      case '[': return one(Tok::lbrack);
      case ']': return one(Tok::rbrack);
      case '(': return one(Tok::lparen);
      case ')': return one(Tok::rparen);
      case '.': return one(Tok::dot);
      case ',': return one(Tok::comma);
      case ';': return one(Tok::semicolon);
      case ':': return n == '=' ? two(Tok::assign) : one(Tok::colon);
      case '=': return n == '=' ? two(Tok::eq) : one(Tok::unify);
      case '!':
        if (n == '=') return two(Tok::neq);
        break;
      case '<': return n == '=' ? two(Tok::lte) : one(Tok::lt);
      case '>': return n == '=' ? two(Tok::gte) : one(Tok::gt);
      case '+': return one(Tok::plus);
      case '-': return one(Tok::minus);
      case '*': return one(Tok::star);
      case '/': return one(Tok::slash);
      case '%': return one(Tok::percent);
      case '|': return one(Tok::pipe);
      case '&': return one(Tok::amp);
      default: break;
    }
    std::string shown;
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
      shown = std::string("'") + c + "'";
    } else {
      static const char* hex = "0123456789abcdef";
      shown = std::string("byte 0x") + hex[(static_cast<unsigned char>(c) >> 4) & 15] +
              hex[static_cast<unsigned char>(c) & 15];
    }
    return fail("unexpected character " + shown);
  }

  bool scan_number(Token& t) {
    std::size_t start = pos_;
    while (pos_ < s_.size() && digit(s_[pos_])) advance();
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && digit(s_[pos_ + 1])) {
      advance();
      while (pos_ < s_.size() && digit(s_[pos_])) advance();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t save_pos = pos_;
      std::uint32_t save_col = column_;
      advance();
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance();
      if (pos_ >= s_.size() || !digit(s_[pos_])) {
        pos_ = save_pos;
        column_ = save_col;
        return fail("malformed number");
      }
      while (pos_ < s_.size() && digit(s_[pos_])) advance();
    }
    if (pos_ < s_.size() && (ident_char(s_[pos_]) || s_[pos_] == '.')) return fail("malformed number");
    t.kind = Tok::number;
    t.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      char h = s_[pos_];
      out = out * 16 + static_cast<std::uint32_t>(digit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
      advance();
    }
    return true;
  }

  bool scan_string(Token& t) {
    std::uint32_t start_line = line_, start_column = column_;
    auto unterminated = [&] {
      error_.message = "unterminated string";
      error_.line = start_line;
      error_.column = start_column;
      return false;
    };
    advance();
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return unterminated();
      char c = s_[pos_];
      if (c == '"') {
        advance();
        break;
      }
      if (c == '\n') return unterminated();
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        advance();
        continue;
      }
      advance();
      if (pos_ >= s_.size()) return unterminated();
      char e = s_[pos_];
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return fail("malformed \\u escape in string");
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              advance();
              advance();
              if (!hex4(low)) return fail("malformed \\u escape in string");
              if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                encode_utf8(out, 0xFFFD);
                cp = low;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          encode_utf8(out, cp);
          break;
        }
        default: return fail(std::string("invalid escape \\") + e + " in string");
      }
    }
    t.kind = Tok::string;
    t.text = std::move(out);
    return true;
  }

  std::string_view s_;
  std::vector<Token>& out_;
  LexError& error_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

}  // namespace

bool tokenize(std::string_view text, std::vector<Token>& out, LexError& error) {
  return Lexer(text, out, error).run();
}

const char* token_name(Tok t) {
  switch (t) {
    case Tok::eof: return "end of file";
    case Tok::ident: return "identifier";
    case Tok::number: return "number";
    case Tok::string: return "string";
    case Tok::lbrace: return "{";
    case Tok::rbrace: return "}";
    case Tok::lbrack: return "[";
    case Tok::rbrack: return "]";
    case Tok::lparen: return "(";
    case Tok::rparen: return ")";
    case Tok::dot: return ".";
    case Tok::comma: return ",";
    case Tok::semicolon: return ";";
    case Tok::colon: return ":";
    case Tok::assign: return ":=";
    case Tok::unify: return "=";
    case Tok::eq: return "==";
    case Tok::neq: return "!=";
    case Tok::lt: return "<";
    case Tok::lte: return "<=";
    case Tok::gt: return ">";
    case Tok::gte: return ">=";
    case Tok::plus: return "+";
    case Tok::minus: return "-";
    case Tok::star: return "*";
    case Tok::slash: return "/";
    case Tok::percent: return "%";
    case Tok::pipe: return "|";
    case Tok::amp: return "&";
  }
  return "token";
}

}  // namespace kiv::rego
