#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// Whole-file writes of the product's small record, list and preset files.

// Replaces the file whole: the text (UTF-8 without a byte-order mark, line ends
// written as CR LF) goes to a hidden temporary sibling, which is renamed over the
// target only once it was written completely. False, the target left as it was and
// no temporary file left behind, when anything fails.
bool writeWholeText (const juce::File& target, const juce::String& text);
}
