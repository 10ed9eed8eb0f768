#pragma once

// The export dialog: the delivery profile, the format, rate and word length,
// the loudness, the output's name (or an album's folder); then the export's
// progress with a cancel, and at its end the before/after report the command
// line prints. The export itself is the session's ExportJob.
#include "app/AppSession.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace kvm::app
{

// The report of a finished export, as lines and a table, for the dialog.
struct ExportReport
{
    struct Row
    {
        juce::String label;
        std::vector<juce::String> cells;
    };
    bool ok = false;
    std::vector<juce::String> head;      // what went where, the delivery, the values' sources, notes
    std::vector<juce::String> columns;   // the table's column titles
    std::vector<Row> rows;               // Before / After, or one row per track and the album
    std::vector<juce::String> result;    // the result line, misses, failures
};

ExportReport reportOf(const ExportJob& job);

// Draws a report in the editor's style.
class ReportView : public juce::Component
{
public:
    void show(const ExportReport& report);
    void showText(const juce::String& text, juce::Colour colour);
    void paint(juce::Graphics&) override;

private:
    ExportReport report;
    juce::String text;
    juce::Colour textColour;
};

class ExportDialog : public juce::Component, private juce::Timer
{
public:
    ExportDialog(AppSession& session, juce::PropertiesFile& settings);
    ~ExportDialog() override;

    // Asked to close the dialog's window (after cancelling a running export).
    std::function<void()> onClose;

    // The request the dialog's fields amount to.
    ExportRequest currentRequest() const;
    void startExport();
    void cancelOrClose();
    bool isExporting() const;

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override;
    void profileChanged();
    void formatChanged();
    void refillLoudness();
    void updateOutputName();
    void chooseOutput();
    void setEditable(bool editable);
    void remember() const;
    const render::DeliveryProfile* selectedProfile() const;
    juce::String extension() const;

    AppSession& session;
    juce::PropertiesFile& settings;
    juce::ComboBox profileBox, formatBox, rateBox, bitsBox, loudnessBox;
    juce::ToggleButton tagsToggle { "Loudness tags" }, albumToggle;
    juce::TextEditor outputEditor;
    juce::TextButton chooseButton { "Choose..." }, startButton { "Export" }, closeButton { "Close" };
    double progressValue = 0.0;
    juce::ProgressBar progressBar { progressValue };
    ReportView reportView;
    std::unique_ptr<juce::FileChooser> chooser;
    bool running = false;
    bool askedToReplace = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ExportDialog)
};

} // namespace kvm::app
