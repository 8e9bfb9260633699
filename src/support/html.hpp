#pragma once

#include <string>
#include <string_view>

namespace morvane::support {

// The five characters that are markup, as references: & < > " ' become
// &amp; &lt; &gt; &#34; &#39;. Enough for text or a quoted attribute value.
void appendMarkupEscaped(std::string& out, std::string_view text);

// Element text and attribute values as the page templates escape them: the
// five markup characters as appendMarkupEscaped writes them, "+" as &#43;
// and NUL as U+FFFD.
void appendTemplateEscaped(std::string& out, std::string_view text);

// How many bytes appendTemplateEscaped makes of `text`: what a page sends of it.
std::size_t templateEscapedSize(std::string_view text) noexcept;

}  // namespace morvane::support
