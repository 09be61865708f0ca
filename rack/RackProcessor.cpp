#include "rack/RackProcessor.h"

namespace dorvel
{
RackProcessor::RackProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

RackProcessor::~RackProcessor() = default;

const juce::String RackProcessor::getName() const { return "Sonivane"; }
void RackProcessor::prepareToPlay (double, int) {}
void RackProcessor::releaseResources() {}

void RackProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());
}

double RackProcessor::getTailLengthSeconds() const { return 0.0; }
bool RackProcessor::acceptsMidi() const { return false; }
bool RackProcessor::producesMidi() const { return false; }
juce::AudioProcessorEditor* RackProcessor::createEditor() { return nullptr; }
bool RackProcessor::hasEditor() const { return false; }
int RackProcessor::getNumPrograms() { return 1; }
int RackProcessor::getCurrentProgram() { return 0; }
void RackProcessor::setCurrentProgram (int) {}
const juce::String RackProcessor::getProgramName (int) { return "Sonivane"; }
void RackProcessor::changeProgramName (int, const juce::String&) {}
void RackProcessor::getStateInformation (juce::MemoryBlock&) {}
void RackProcessor::setStateInformation (const void*, int) {}

bool RackProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto in = layout.getMainInputChannelSet();
    const auto out = layout.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono());
}
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new dorvel::RackProcessor();
}
