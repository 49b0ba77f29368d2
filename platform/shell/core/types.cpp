/*
 * Turns accelerator text into a modifier bit set plus a canonical key name, and validates menus as
 * they are built. Menu::append and Submenu::append both run check_element, which walks an element
 * and every element below it and parses each accelerator it finds, refusing the whole element at
 * the first error. menu_item builds a plain item and parses its optional accelerator in the same
 * way.
 */
#include "platform/shell/core/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace shell {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct NamedModifier {
  std::string_view name;
  std::uint8_t bit;
};

// Several aliases share one bit, so "Cmd" and "Meta" both set super. Lookup happens on the
// lowercased token.
constexpr std::array<NamedModifier, 11> kModifiers{{
    {"cmdorctrl", Accelerator::cmd_or_ctrl},
    {"commandorcontrol", Accelerator::cmd_or_ctrl},
    {"ctrl", Accelerator::ctrl},
    {"control", Accelerator::ctrl},
    {"alt", Accelerator::alt},
    {"option", Accelerator::alt},
    {"shift", Accelerator::shift},
    {"super", Accelerator::super},
    {"cmd", Accelerator::super},
    {"command", Accelerator::super},
    {"meta", Accelerator::super},
}};

constexpr std::array<std::string_view, 17> kNamedKeys{
    "Space",  "Tab",      "Enter", "Escape", "Backspace", "Delete", "Insert", "Home", "End",
    "PageUp", "PageDown", "Up",    "Down",   "Left",      "Right",  "Plus",   "Minus"};

// A single letter or digit is uppercased ("q" gives "Q"). "f1" to "f24" give "F1" to "F24", while
// "f0", "f05" and "f25" are refused. Named keys match regardless of case and come back in the
// table's spelling, so "pageup" gives "PageUp".
std::optional<std::string> canonical_key(std::string_view token) {
  if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(token[0]))));
  }
  const std::string low = lower(token);
  if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' &&
      std::all_of(low.begin() + 1, low.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most two digits, so stoi cannot overflow here.
    const int n = std::stoi(low.substr(1));
    if (n >= 1 && n <= 24 && low[1] != '0')
      return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (std::string_view name : kNamedKeys) {
    if (lower(name) == low)
      return std::string(name);
  }
  return std::nullopt;
}

// Recurses depth first into submenus. Only MenuItem carries an accelerator, so check items and
// separators always pass.
Result<> check_element(const MenuElement& element) {
  if (auto* sub = std::get_if<Submenu>(&element)) {
    for (const auto& child : sub->items) {
      if (auto checked = check_element(child); !checked)
        return checked;
    }
  }
  if (auto* item = std::get_if<MenuItem>(&element); item && item->accelerator) {
    if (auto parsed = Accelerator::parse(item->accelerator->text); !parsed)
      return std::unexpected(parsed.error());
  }
  return {};
}

}  // namespace

Result<Accelerator> Accelerator::parse(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("invalid accelerator \"{}\": {}", text, why)));
  };
  if (text.empty())
    return invalid("empty");
  Accelerator out;
  // The text is kept as written, next to the parsed form.
  out.text = std::string(text);
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // A trailing "+" after a separator is the key "Plus" written as itself.
    std::string_view token =
        plus == std::string_view::npos ? text.substr(start) : text.substr(start, plus - start);
    // Traces: "Ctrl++" splits into "Ctrl", then an empty token at the final '+', which becomes the
    // key "Plus". "+" alone is also "Plus". "Ctrl+" ends with an empty token and no '+' after it,
    // so it fails as "empty part".
    const bool last = plus == std::string_view::npos || (plus == text.size() - 1 && token.empty());
    if (last && token.empty() && plus != std::string_view::npos)
      token = "Plus";
    if (token.empty())
      return invalid("empty part");
    if (last) {
      auto key = canonical_key(token);
      if (!key)
        return invalid(fmt::format("unknown key \"{}\"", token));
      out.key = *key;
      return out;
    }
    const std::string low = lower(token);
    auto it = std::ranges::find(kModifiers, low, &NamedModifier::name);
    if (it == kModifiers.end())
      return invalid(fmt::format("unknown modifier \"{}\"", token));
    // "Ctrl+Control+Q" is refused because both names set the same bit. "CmdOrCtrl+Ctrl" is
    // allowed, since those are distinct bits.
    if (out.modifiers & it->bit)
      return invalid(fmt::format("modifier \"{}\" given twice", token));
    out.modifiers |= it->bit;
    start = plus + 1;
    if (start > text.size())
      return invalid("no key");
  }
}

Result<> Menu::append(MenuElement element) {
  if (auto checked = check_element(element); !checked)
    return checked;
  items_.push_back(std::move(element));
  return {};
}

Result<> Submenu::append(MenuElement element) {
  if (auto checked = check_element(element); !checked)
    return checked;
  items.push_back(std::move(element));
  return {};
}

bool Submenu::operator==(const Submenu& other) const {
  return id == other.id && text == other.text && enabled == other.enabled && items == other.items;
}

Result<MenuItem> menu_item(std::string id, std::string text, bool enabled,
                           std::optional<std::string_view> accelerator) {
  MenuItem item{std::move(id), std::move(text), enabled, std::nullopt};
  if (accelerator) {
    auto parsed = Accelerator::parse(*accelerator);
    if (!parsed)
      return std::unexpected(parsed.error());
    item.accelerator = std::move(*parsed);
  }
  return item;
}

}  // namespace shell
