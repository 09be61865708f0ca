#include "chat/ClientStatus.h"

#include "chat/ChatConfig.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

namespace dorvel
{
void ClientStatus::setNoticeDismissalFile (const juce::File& file)
{
    dismissalFile = file;
    readDismissal();
}

void ClientStatus::readDismissal()
{
    dismissedId = {};
    juce::MemoryBlock bytes;
    if (readAtMost (dismissalFile, 256, bytes))
        dismissedId = textFromUntrustedBytes (bytes.getData(), bytes.getSize()).trim();
}

void ClientStatus::poll()
{
    ++polled;
}

bool ClientStatus::checkClientStatus()
{
    const auto config = ChatConfig::load();
    if (config.error.isNotEmpty() || config.engine != "hosted")
        return false;
    ++started; // ends at once: the service cannot be reached from this build
    return true;
}

juce::var ClientStatus::toVar() const
{
    return juce::var (new juce::DynamicObject());
}
}
