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

// Whether a link at the file's own name is followed. A file in a folder of the
// product's own is read with `refuse`: a link planted there is never read through.
enum class Links
{
    follow,
    refuse
};

// The one reader of whole files. Reads the file when it is a regular file of at
// most `limit` bytes and answers ""; else answers why not ("<path> is not a
// regular file", "... is larger than N bytes", ...) with `out` empty. The file is
// opened without waiting (a FIFO or device never blocks the caller) and checked on
// the opened descriptor, so nothing can swap it in between. A file that holds more
// than its size said when it was opened (one that grows while it is read) counts as
// larger.
juce::String readWholeFile (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out,
                            Links links = Links::follow);

// The first `count` bytes of a regular file (fewer when it is shorter), checked and
// opened the way readWholeFile opens: "" or why not, with `out` empty.
juce::String readFileHead (const juce::File& file, int count, juce::MemoryBlock& out, Links links = Links::follow);

// readWholeFile that answers only whether it read.
bool readAtMost (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out, Links links = Links::follow);
}
