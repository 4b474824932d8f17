/*
 * Sorts a written claim into fact, assumption or speculation, with a confidence, a verification
 * state and a basis string naming the rule that decided. classify_write honours a recognised
 * declaration first; otherwise the text goes through try_arithmetic, the hedge patterns and the
 * attribution patterns in that order, and the first that applies wins. The arithmetic path splits
 * the text at one comparison operator, parses each side into a flat node list, evaluates it with
 * exact integers and doubles, and compares the results. Refusals in that path travel as exceptions
 * and leave try_arithmetic as an empty optional, so classification carries on with the word
 * patterns.
 */
#include "vorna/core/epistemic_classifier.h"

#include <gmpxx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/numbers.h"
#include "vorna/base/regex.h"
#include "vorna/base/text.h"

namespace vorna::core {

namespace {

// ---- Cue patterns ------------------------------------------------------------

constexpr std::string_view HEDGES[] = {
    "maybe",     "perhaps",   "possibly", "probably",  "presumably", "allegedly", "supposedly",
    "i think",   "i guess",   "i suspect", "i believe", "i assume",  "not sure",  "unsure",
    "might be",  "might have", "could be", "may be",   "seems like", "seems to",  "appears to",
};

// `text` escaped so that every character matches itself.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      static_cast<unsigned char>(c) >= 0x80;
    // Letters and digits stay bare because a backslash would give some of them a special meaning,
    // as in \b or \d. Bytes from 0x80 up stay bare so that a multi-byte UTF-8 character is not
    // split.
    if (!word) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The other pattern getters work the same way.
const Regex& hedge_re() {
  static const Regex re = [] {
    std::string joined;
    for (std::string_view h : HEDGES) {
      if (!joined.empty()) joined += '|';
      joined += regex_escape(h);
    }
    // The group keeps both word boundaries applying to every alternative, so "possibly" matches as
    // a word but not inside "impossibly".
    return Regex("\\b(?:" + joined + ")\\b", REGEX_IGNORECASE);
  }();
  return re;
}

const Regex& attribution_re() {
  // The verb forms need a word before them and "that" after them: "the report says that it rained"
  // matches, "the report says it rained" does not.
  static const Regex re(
      "\\b(?:according to|as reported by|as stated by|reportedly|\\w+ (?:says|said|reports|reported|claims|claimed) "
      "that)\\b",
      REGEX_IGNORECASE);
  return re;
}

constexpr std::string_view ARITH_SIDE = "[0-9+\\-*/(). \\t]+";

const Regex& arith_re() {
  // A side cannot contain a comparison character, so exactly one operator fits and "1 < 2 < 3" is
  // no match. The point belongs to the side's character set, so in "2+2=4." the right group takes
  // "4.", which later parses as the double 4.0 and still equals the integer 4.
  static const Regex re("^\\s*(" + std::string(ARITH_SIDE) + ")(==|=|!=|<=|>=|<|>)(" + std::string(ARITH_SIDE) +
                        ")\\s*[.!]?\\s*$");
  return re;
}

const Regex& arith_token_re() {
  static const Regex re("^[0-9+\\-*/(). \\t]+$");
  return re;
}

// A search that runs into PCRE2's limits counts as no match.
bool found(const Regex& re, std::string_view text) {
  try {
    return re.search(text).has_value();
  } catch (const RegexLimitError&) {
    // Only the limit error is absorbed; other exceptions from the search reach the caller.
    return false;
  }
}

// ---- Arithmetic values -----------------------------------------------------------

// A side's value: an exact integer or a double.
using Value = std::variant<mpz_class, double>;

// Refusals that end the check with no verdict.
struct NoVerdict {};

// |num| / |den| (den > 0) as the nearest double, ties to even; subnormal
// results are rounded once, at their own precision. Throws NoVerdict when
// the value lies beyond the double range.
double ratio_to_double(const mpz_class& num_in, const mpz_class& den) {
  if (sgn(num_in) == 0) return 0.0;
  const bool negative = sgn(num_in) < 0;
  mpz_class num = abs(num_in);
  const long na = static_cast<long>(mpz_sizeinbase(num.get_mpz_t(), 2));
  const long nb = static_cast<long>(mpz_sizeinbase(den.get_mpz_t(), 2));
  // Scale so that the integer quotient has 55 or 56 bits: 53 kept, the rest
  // guard bits, the remainder a sticky bit.
  const long k = 55 - (na - nb);
  // For 1/3 the sizes are 1 and 2 bits, so k is 56 and the quotient of 2^56 by 3 has 55 bits.
  mpz_class n2 = num;
  mpz_class d2 = den;
  if (k >= 0) {
    mpz_mul_2exp(n2.get_mpz_t(), n2.get_mpz_t(), static_cast<mp_bitcnt_t>(k));
  } else {
    mpz_mul_2exp(d2.get_mpz_t(), d2.get_mpz_t(), static_cast<mp_bitcnt_t>(-k));
  }
  mpz_class q;
  mpz_class r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n2.get_mpz_t(), d2.get_mpz_t());
  const bool sticky = sgn(r) != 0;
  const long bits = static_cast<long>(mpz_sizeinbase(q.get_mpz_t(), 2));
  // Undoes the scaling: for 1/3 this is 55 - 1 - 56 = -2, and 1/3 does lie between 2^-2 and 2^-1.
  const long exponent = bits - 1 - k;  // of the leading bit
  if (exponent > 1023) throw NoVerdict{};
  long precision = 53;
  // Below 2^-1022 one bit of precision is lost per step, which makes drop - k equal -1074, the
  // exponent of the smallest subnormal. Precision may reach zero or less; kept is then 0 before
  // rounding, and the result is zero or that smallest subnormal.
  if (exponent < -1022) precision = 53 - (-1022 - exponent);
  const long drop = bits - precision;  // >= 2 for normal results
  mpz_class kept;
  mpz_fdiv_q_2exp(kept.get_mpz_t(), q.get_mpz_t(), static_cast<mp_bitcnt_t>(drop));
  mpz_class rest;
  mpz_fdiv_r_2exp(rest.get_mpz_t(), q.get_mpz_t(), static_cast<mp_bitcnt_t>(drop));
  mpz_class half;
  mpz_setbit(half.get_mpz_t(), static_cast<mp_bitcnt_t>(drop - 1));
  const int against_half = cmp(rest, half);
  // On an exact half of the dropped bits, a non-zero remainder means the true value lies above the
  // tie, so it rounds up; without a remainder the even neighbour wins. For 1/3 the two dropped
  // bits are 01, less than half of 10, so kept stays as it is.
  if (against_half > 0 || (against_half == 0 && (sticky || mpz_odd_p(kept.get_mpz_t())))) kept += 1;
  const double magnitude = std::ldexp(kept.get_d(), static_cast<int>(drop - k));
  // Rounding up can carry a value with leading exponent 1023 to 2^1024, which the exponent test
  // above cannot see.
  if (std::isinf(magnitude)) throw NoVerdict{};
  return negative ? -magnitude : magnitude;
}

double to_double(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  // An integer too large for a double throws NoVerdict here, so mixing one with a decimal ends the
  // check.
  return ratio_to_double(std::get<mpz_class>(v), mpz_class(1));
}

bool is_zero(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d == 0.0;
  return sgn(std::get<mpz_class>(v)) == 0;
}

enum class Op { ADD, SUB, MUL, DIV, PLUS, MINUS };

// Integers stay exact under +, - and *, while division gives a double even when it comes out even,
// so 6/2 is 3.0. One double operand turns the whole operation into double arithmetic.
Value binary(Op op, const Value& a, const Value& b) {
  if (op == Op::DIV) {
    if (is_zero(b)) throw NoVerdict{};  // a zero divisor never gives an infinity
    if (std::holds_alternative<mpz_class>(a) && std::holds_alternative<mpz_class>(b)) {
      const auto& num = std::get<mpz_class>(a);
      const auto& den = std::get<mpz_class>(b);
      // Dividing the exact integers rounds once. Converting each to a double first could round
      // three times and would refuse operands beyond the double range whose quotient fits. The
      // divisor goes in as its absolute value because ratio_to_double needs den > 0.
      const double q = ratio_to_double(num, abs(den));
      return sgn(den) < 0 ? -q : q;
    }
    return to_double(a) / to_double(b);
  }
  if (std::holds_alternative<mpz_class>(a) && std::holds_alternative<mpz_class>(b)) {
    const auto& x = std::get<mpz_class>(a);
    const auto& y = std::get<mpz_class>(b);
    switch (op) {
      case Op::ADD: return mpz_class(x + y);
      case Op::SUB: return mpz_class(x - y);
      case Op::MUL: return mpz_class(x * y);
      default: break;
    }
    throw InvalidValueError("operator outside the arithmetic grammar");
  }
  const double x = to_double(a);
  const double y = to_double(b);
  switch (op) {
    case Op::ADD: return x + y;
    case Op::SUB: return x - y;
    case Op::MUL: return x * y;
    default: break;
  }
  throw InvalidValueError("operator outside the arithmetic grammar");
}

// Exact comparison: <0, 0, >0; nothing when either side is NaN.
std::optional<int> compare(const Value& a, const Value& b) {
  const auto* da = std::get_if<double>(&a);
  const auto* db = std::get_if<double>(&b);
  // NaN has to be ruled out before the comparisons below: mpz_cmp_d has no defined result for it,
  // and the double branch would report it as equal.
  if ((da && std::isnan(*da)) || (db && std::isnan(*db))) return std::nullopt;
  if (da && db) return (*da < *db) ? -1 : (*da > *db ? 1 : 0);
  if (!da && !db) return cmp(std::get<mpz_class>(a), std::get<mpz_class>(b));
  // An integer against a double, by exact value; mpz_cmp_d takes infinities.
  if (db) {
    // The integer is not converted to a double, which could round it onto the other side:
    // 9007199254740993 compares greater than 9007199254740992.0.
    const int c = mpz_cmp_d(std::get<mpz_class>(a).get_mpz_t(), *db);
    return (c > 0) - (c < 0);
  }
  const int c = mpz_cmp_d(std::get<mpz_class>(b).get_mpz_t(), *da);
  // The operands were swapped for mpz_cmp_d, so the sign is turned back.
  return -((c > 0) - (c < 0));
}

// ---- The expression tree and its parser ------------------------------------------

// One node of a side's tree. Nodes are stored children first, so walking
// the arena in order evaluates every operand before its operator, left
// before right, without recursion (a side of 100,000 terms is a tree that
// deep).
struct ArithNode {
  enum class Kind { CONSTANT, UNARY, BINARY } kind = Kind::CONSTANT;
  Value constant = 0.0;
  Op op = Op::ADD;
  std::size_t left = 0;
  std::size_t right = 0;
};

using ArithTree = std::vector<ArithNode>;

// Recursive descent with one method per precedence level: expression for + and -, term for * and
// /, factor for signs and parentheses, number for literals. Each returns the index of the node
// holding its result and pushes that node after its operands, the order eval_arith relies on. An
// instance parses once, since parse moves the tree out.
class SideParser {
 public:
  explicit SideParser(std::string_view text) : _text(text) {}

  // The tree of the whole side; its root is the last node. Throws NoVerdict
  // on any syntax error or too deep a nesting.
  ArithTree parse() {
    expression();
    skip_blanks();
    // Leftover text means the grammar stopped early, as with "2(3)" or an unmatched ")".
    if (_pos != _text.size()) throw NoVerdict{};
    return std::move(_tree);
  }

 private:
  std::size_t expression() {
    std::size_t left = term();
    for (;;) {
      skip_blanks();
      if (_pos < _text.size() && (_text[_pos] == '+' || _text[_pos] == '-')) {
        const Op op = _text[_pos++] == '+' ? Op::ADD : Op::SUB;
        const std::size_t right = term();
        // Folding into left makes the operators left-associative: "8-3-2" stores 8, 3, their
        // difference, 2, then the outer difference, giving 3 and not 7.
        left = push_binary(op, left, right);
      } else {
        return left;
      }
    }
  }

  std::size_t term() {
    std::size_t left = factor();
    for (;;) {
      skip_blanks();
      if (_pos < _text.size() && (_text[_pos] == '*' || _text[_pos] == '/')) {
        const Op op = _text[_pos++] == '*' ? Op::MUL : Op::DIV;
        // A second operator character reaches factor, which finds no digits, so "2**3" and "2//3"
        // get no verdict.
        const std::size_t right = factor();
        left = push_binary(op, left, right);
      } else {
        return left;
      }
    }
  }

  std::size_t factor() {
    skip_blanks();
    if (_pos >= _text.size()) throw NoVerdict{};
    const char c = _text[_pos];
    if (c == '+' || c == '-' || c == '(') {
      // Signs and parentheses both recurse, so both count towards the limit that bounds the stack.
      // Long chains such as "1+1+1" loop instead and do not add depth.
      if (++_depth > ARITH_MAX_NESTING) throw NoVerdict{};
      ++_pos;
      std::size_t node;
      if (c == '(') {
        // Parentheses leave no node of their own; the inner expression's index is passed on.
        node = expression();
        skip_blanks();
        if (_pos >= _text.size() || _text[_pos] != ')') throw NoVerdict{};
        ++_pos;
      } else {
        // A sign takes just the next factor, so "-2*3" is (-2)*3 and "2--3" is 5.
        const std::size_t operand = factor();
        ArithNode n;
        n.kind = ArithNode::Kind::UNARY;
        n.op = c == '+' ? Op::PLUS : Op::MINUS;
        n.left = operand;
        _tree.push_back(std::move(n));
        node = _tree.size() - 1;
      }
      --_depth;
      return node;
    }
    return number();
  }

  std::size_t number() {
    const std::size_t start = _pos;
    std::size_t int_digits = 0;
    while (_pos < _text.size() && is_digit(_text[_pos])) ++_pos, ++int_digits;
    bool decimal = false;
    std::size_t frac_digits = 0;
    if (_pos < _text.size() && _text[_pos] == '.') {
      decimal = true;
      ++_pos;
      while (_pos < _text.size() && is_digit(_text[_pos])) ++_pos, ++frac_digits;
    }
    // At least one digit is needed on either side of the point: "4." and ".5" pass, "." alone does
    // not.
    if (int_digits == 0 && frac_digits == 0) throw NoVerdict{};
    const std::string_view literal = _text.substr(start, _pos - start);
    // Two numbers in a row ("1 000", "1.2.3") are a syntax error.
    std::size_t after = _pos;
    while (after < _text.size() && (_text[after] == ' ' || _text[after] == '\t')) ++after;
    if (after < _text.size() && (is_digit(_text[after]) || _text[after] == '.')) throw NoVerdict{};
    ArithNode n;
    if (decimal) {
      n.constant = decimal_value(literal, int_digits);
    } else {
      // "0" and "000" are zero; any other integer may not start with "0".
      if (literal.size() > 1 && literal[0] == '0' && literal.find_first_not_of('0') != std::string_view::npos) {
        throw NoVerdict{};
      }
      n.constant = mpz_class(std::string(literal), 10);
    }
    _tree.push_back(std::move(n));
    return _tree.size() - 1;
  }

  // The nearest double; beyond the range an infinity, below it zero.
  static double decimal_value(std::string_view literal, std::size_t int_digits) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow alike: a literal with a
      // non-zero digit before the point is at least 1, so it overflowed.
      const std::string_view whole = literal.substr(0, int_digits);
      const bool at_least_one = whole.find_first_not_of('0') != std::string_view::npos;
      return at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (ec != std::errc()) throw NoVerdict{};
    return value;
  }

  std::size_t push_binary(Op op, std::size_t left, std::size_t right) {
    ArithNode n;
    n.kind = ArithNode::Kind::BINARY;
    n.op = op;
    n.left = left;
    n.right = right;
    _tree.push_back(std::move(n));
    return _tree.size() - 1;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_blanks() {
    while (_pos < _text.size() && (_text[_pos] == ' ' || _text[_pos] == '\t')) ++_pos;
  }

  std::string_view _text;
  std::size_t _pos = 0;
  int _depth = 0;
  ArithTree _tree;
};

// The value of the tree's root (its last node). Refuses a node outside the
// closed grammar with InvalidValueError; a zero divisor or an overflow is
// NoVerdict.
Value eval_arith(const ArithTree& tree) {
  // Slot i holds the value of node i. Children have lower indexes than their parent, so each slot
  // read below is already filled.
  std::vector<Value> values(tree.size());
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const ArithNode& n = tree[i];
    switch (n.kind) {
      case ArithNode::Kind::CONSTANT:
        values[i] = n.constant;
        break;
      case ArithNode::Kind::UNARY: {
        const Value& operand = values[n.left];
        if (n.op == Op::PLUS) {
          values[i] = operand;
        } else if (n.op == Op::MINUS) {
          if (const auto* d = std::get_if<double>(&operand)) {
            values[i] = -*d;
          } else {
            values[i] = mpz_class(-std::get<mpz_class>(operand));
          }
        } else {
          throw InvalidValueError("node outside the arithmetic grammar");
        }
        break;
      }
      case ArithNode::Kind::BINARY:
        values[i] = binary(n.op, values[n.left], values[n.right]);
        break;
    }
  }
  if (values.empty()) throw InvalidValueError("node outside the arithmetic grammar");
  return std::move(values.back());
}

Value evaluate_side(std::string_view side) { return eval_arith(SideParser(side).parse()); }

bool holds(std::string_view op, const Value& left, const Value& right) {
  const auto c = compare(left, right);
  // NaN can arise from infinities, for instance when one overflowing decimal is subtracted from
  // another. It is unequal to everything, so only "!=" holds.
  if (!c) return op == "!=";
  if (op == "=" || op == "==") return *c == 0;
  if (op == "!=") return *c != 0;
  if (op == "<=") return *c <= 0;
  if (op == ">=") return *c >= 0;
  if (op == "<") return *c < 0;
  return *c > 0;  // ">"
}

// The request's declared confidence as a double, or nothing when it has
// another type or is no number.
std::optional<double> declared_value(const Json& value) {
  // The result may lie outside 0 to 1 or be NaN; classify_write does the clamping.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
    return value.get<double>();
  }
  if (value.is_string()) return parse_python_float(value.get_ref<const std::string&>());
  // Lists, maps, null, and integers too large for 64 bits keep the default.
  return std::nullopt;
}

}  // namespace

std::optional<ClassifiedWrite> try_arithmetic(std::string_view text) {
  std::optional<RegexMatch> m;
  try {
    m = arith_re().match(text);
  } catch (const Error&) {
    return std::nullopt;  // over the match limits, or not UTF-8
  }
  if (!m) return std::nullopt;
  const std::string left = py_strip(m->group(1).value_or(""));
  const std::string op(m->group(2).value_or(""));
  const std::string right = py_strip(m->group(3).value_or(""));
  // A blank before or after the operator can satisfy the pattern on its own, so a side may be
  // empty once stripped.
  if (left.empty() || right.empty()) return std::nullopt;
  if (!found(arith_token_re(), left) || !found(arith_token_re(), right)) return std::nullopt;
  bool claim_holds = false;
  try {
    const Value l = evaluate_side(left);
    const Value r = evaluate_side(right);
    claim_holds = holds(op, l, r);
  } catch (const NoVerdict&) {
    // No verdict differs from a false claim: "5/0 = 1" returns nothing here, and classify_write
    // goes on to the word patterns.
    return std::nullopt;
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
  if (claim_holds) {
    return ClassifiedWrite{EpistemicClassification::FACT, COMPUTED_TRUE_CONFIDENCE, true,
                           VerificationMethod::LOGICAL_DERIVATION, "arithmetic_true"};
  }
  // A false claim is recorded as derived by logic but stays unverified, as the derivation
  // contradicts it.
  return ClassifiedWrite{EpistemicClassification::SPECULATION, COMPUTED_FALSE_CONFIDENCE, false,
                         VerificationMethod::LOGICAL_DERIVATION, "arithmetic_false"};
}

ClassifiedWrite classify_write(std::optional<std::string_view> content, std::string_view declared,
                               const std::optional<Json>& declared_confidence) {
  // Stripping and lowercasing make " Fact " match "fact". A name not in the table falls through to
  // the content rules, and the declared confidence is then ignored.
  const std::string key = unicode_lower(py_strip(declared));
  for (const auto& [name, default_confidence] : DECLARED_CONFIDENCE) {
    if (key != name) continue;
    double confidence = default_confidence;
    if (declared_confidence) {
      if (const auto value = declared_value(*declared_confidence)) {
        // The lower bound first, so NaN becomes 0.0.
        confidence = std::min(1.0, std::max(0.0, *value));
      }
    }
    // A declared fact counts as verified by the user whatever confidence came with it.
    const bool fact = name == "fact";
    const auto classification = fact                    ? EpistemicClassification::FACT
                                : name == "assumption" ? EpistemicClassification::ASSUMPTION
                                                       : EpistemicClassification::SPECULATION;
    return ClassifiedWrite{classification, confidence, fact,
                           fact ? VerificationMethod::USER_CONFIRMED : VerificationMethod::UNVERIFIED,
                           "declared_" + std::string(name)};
  }

  const std::string text = py_strip(content.value_or(""));
  // Arithmetic runs on the stripped text before any word pattern. Missing content becomes an empty
  // string, which matches no rule and ends as "declarative".
  if (auto verdict = try_arithmetic(text)) return *verdict;
  // Hedges are tested before attributions, so "reportedly it may be late" is speculation, not an
  // attributed assumption. "2+2=4?" also lands here, since the arithmetic pattern allows no
  // question mark.
  if ((!text.empty() && text.back() == '?') || found(hedge_re(), text)) {
    return ClassifiedWrite{EpistemicClassification::SPECULATION, HEDGED_CONFIDENCE, false,
                           VerificationMethod::UNVERIFIED, "hedged"};
  }
  if (found(attribution_re(), text)) {
    return ClassifiedWrite{EpistemicClassification::ASSUMPTION, ATTRIBUTED_CONFIDENCE, false,
                           VerificationMethod::UNVERIFIED, "attributed"};
  }
  return ClassifiedWrite{EpistemicClassification::ASSUMPTION, DECLARATIVE_CONFIDENCE, false,
                         VerificationMethod::UNVERIFIED, "declarative"};
}

// Depends on the "declared_" prefix that classify_write puts on the basis; the two must change
// together.
bool is_declaration(const ClassifiedWrite& verdict) { return verdict.basis.starts_with("declared_"); }

void apply_classified_write(MemoryNode& node, const ClassifiedWrite& verdict) {
  EpistemicMetadata& e = node.epistemic;
  e.classification = verdict.classification;
  e.confidence = verdict.confidence;
  e.verified = verdict.verified;
  e.verification_method = verdict.method;
  // Sets the count to 1 rather than adding to it, so applying the same verdict twice does not
  // inflate it. An unverified verdict leaves the existing count alone.
  if (verdict.verified) e.verification_count = 1;
}

void record_corroboration(MemoryNode& node) {
  EpistemicMetadata& e = node.epistemic;
  // Recording comes first so that auto_classify works on metadata that already includes this
  // verification.
  e.record_verification(VerificationMethod::MULTIPLE_SOURCES);
  e.classification = e.auto_classify();
}

}  // namespace vorna::core
