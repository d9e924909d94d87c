#pragma once
// What the XML readers drive: a sink told of elements opening and closing and of the character
// data of the element open last. The readers know the syntax; the sink knows what the document
// means, and may refuse it or end it after any call.

#include <concepts>
#include <cstddef>
#include <string_view>

namespace marlquist::xml {

template <class S>
concept Sink = requires(S& s, const S& c, std::string_view name, const char* text, size_t n) {
  // An element opens; `n` is the length of its longest attribute name (0 when it has none).
  s.Open(name, n);
  // The element open last closes.
  s.Close();
  // Whether character data is read now; when not, the reader need not report it.
  { c.WantsText() } -> std::same_as<bool>;
  // Character data of the element open last, after line-end normalisation and references.
  s.Text(text, n);
  // The sink refused the document (fault() says why, without a line: the reader adds it).
  { c.failed() } -> std::same_as<bool>;
  { c.fault() } -> std::convertible_to<std::string_view>;
  // The sink has seen the root close: nothing after it is read.
  { c.done() } -> std::same_as<bool>;
};

}  // namespace marlquist::xml
