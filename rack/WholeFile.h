#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// Whole-file reads and writes of the product's small record, list and preset files.

// Replaces the file whole: the text (UTF-8 without a byte-order mark, line ends
// written as CR LF) goes to a hidden temporary sibling, which is renamed over the
// target only once it was written completely. False, the target left as it was and
// no temporary file left behind, when anything fails.
bool writeWholeText (const juce::File& target, const juce::String& text);

// Reads the whole file when it has at most `limit` bytes; false (and `out` empty)
// when it is missing, unreadable or larger. A file that holds more than its size
// said when it was opened (one that grows while it is read) counts as larger.
bool readAtMost (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out);
}
