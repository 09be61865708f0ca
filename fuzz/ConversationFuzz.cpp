// A project's saved conversation. The bytes are the "conversation" member's
// value as a host hands it back:
//  - inside a project text, a member beyond the size limit is taken out before
//    parsing, and what is left parses as the same object with that member null;
//  - restored into a chat, whatever the value, nothing fails unsafely; what the
//    chat then saves stays within the size the project text accepts and restores
//    to the same saved state again.
#include "chat/ChatSession.h"
#include "fuzz/FuzzSupport.h"
#include "rack/JsonWriter.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <cstdint>
#include <cstdlib>

namespace
{
using namespace dorvel;

struct World
{
    World() { juce::Logger::setCurrentLogger (&quiet); }

    juce::ScopedJuceInitialiser_GUI framework;
    fuzzing::QuietLogger quiet;
};

World& world()
{
    static World w;
    return w;
}

// The project's bound on the member, as SessionState keeps it.
constexpr size_t maxConversationBytes = 2 * 1024 * 1024;

void checkCut (const juce::String& member)
{
    const auto project = "{\"version\": 1, \"slots\": [], \"conversation\": " + member + ", \"pan\": 0.5}";
    juce::var whole;
    if (SafeJson::parse (project, whole).failed() || ! SafeJson::isObject (whole))
        return;

    // A small limit, so that the fuzzer's inputs reach the cut.
    size_t cut = 0;
    const auto bounded = SafeJson::withoutLargeMember (project, "conversation", 16, cut);
    juce::var left;
    if (SafeJson::parse (bounded, left).failed() || ! SafeJson::isObject (left))
        std::abort();
    // Only a member longer than the limit is cut, and nothing else changes.
    if (cut > 0 && cut <= 16)
        std::abort();
    if (cut == 0 && bounded != project)
        std::abort();
    for (auto* key : { "version", "slots", "pan" })
        if (JsonWriter::toLine (whole[key]) != JsonWriter::toLine (left[key]))
            std::abort();
}
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    world();
    const auto text = textFromUntrustedBytes (data, size);
    checkCut (text);

    juce::var list;
    if (SafeJson::parse ("[" + text + "]", list).failed() || list.size() != 1)
        return 0;
    const auto saved = list[0];

    ChatSession session (nullptr, nullptr, {});
    session.restoreState (saved);
    session.toVar();
    session.withRestoredContext ("again");
    const auto first = session.saveState();
    const auto firstText = JsonWriter::toLine (first);
    if ((size_t) firstText.getNumBytesAsUTF8() > maxConversationBytes)
        std::abort();

    // What the chat saved restores to the same saved state. (A value that is no
    // object cannot be one the rack saved: it goes back as JSON can write it, a
    // number beyond a double as null, which then restores as no conversation.)
    if (! SafeJson::isObject (first))
        return 0;
    // One the chat could not read goes back as it came (its numbers as the
    // framework writes them, which may move in their last digits when read again).
    if (firstText == JsonWriter::toLine (saved))
        return 0;
    juce::var reread;
    if (SafeJson::parse ("[" + firstText + "]", reread).failed())
        std::abort();
    ChatSession next (nullptr, nullptr, {});
    next.restoreState (reread[0]);
    if (JsonWriter::toLine (next.saveState()) != firstText)
        std::abort();
    return 0;
}
