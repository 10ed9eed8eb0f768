// The whole editor at its design size on each of its three pages, against
// golden images (bound: kGoldenTolerance per channel and pixel).
#include "core/MasterProcessor.h"
#include "ui/MasterEditor.h"
#include "ui/UiSupport.h"

#include <gtest/gtest.h>

using namespace kvmtest;

TEST(EditorGolden, EachPageAtTheDesignSizeMatchesItsGolden)
{
    kvm::MasterProcessor processor;
    kvm::MasterEditor editor(processor);
    editor.setSize(kvm::MainPanel::canvasWidth, kvm::MainPanel::canvasHeight);
    editor.getPanel().tick(); // as after the first 33 ms: band titles follow the crossovers

    for (int page = 0; page < kvm::MainPanel::numPages; ++page)
    {
        editor.getPanel().showPage(page);
        const auto image = renderComponent(editor);
        EXPECT_EQ(image.getWidth(), 1440);
        EXPECT_EQ(image.getHeight(), 780);
        EXPECT_TRUE(matchesGolden("editor-page" + juce::String(page), image));
    }
}
