#pragma once

// Where the app's own controls sit. The bar above the editor is laid out on
// the editor's 1440-pixel-wide canvas and scaled with it; the export dialog
// has fixed pixels. Plain numbers, so that the end-to-end tests can aim at
// them too.

namespace kvm::app::layout
{

struct Box
{
    int x, y, width, height;
};

// The window: the menu bar (fixed pixels), then the bar and the editor, both
// on canvas pixels scaled by editor width / 1440.
constexpr int menuBarHeight = 24;
constexpr int canvasWidth = 1440;
constexpr int barHeight = 150;

// The bar, on its canvas.
constexpr Box open { 12, 8, 64, 30 };
constexpr Box songBox { 84, 8, 300, 30 };
constexpr Box format { 392, 8, 250, 30 };
constexpr Box home { 650, 8, 40, 30 };
constexpr Box play { 694, 8, 70, 30 };
constexpr Box stop { 768, 8, 56, 30 };
constexpr Box position { 830, 8, 168, 30 };
constexpr Box loop { 1004, 8, 60, 30 };
constexpr Box assist { 1070, 8, 110, 30 };
constexpr Box analyse { 1186, 8, 96, 30 };
constexpr Box exportButton { 1288, 8, 140, 30 };
constexpr Box overview { 12, 44, 1416, 82 };
constexpr Box status { 12, 128, 1416, 18 };

// The export dialog's content, in pixels.
constexpr int dialogWidth = 640;
constexpr int dialogHeight = 560;
constexpr Box profileBox { 120, 16, 504, 26 };
constexpr Box formatBox { 120, 52, 120, 26 };
constexpr Box rateBox { 300, 52, 150, 26 };
constexpr Box bitsBox { 504, 52, 120, 26 };
constexpr Box loudnessBox { 120, 88, 300, 26 };
constexpr Box tagsToggle { 436, 88, 188, 26 };
constexpr Box albumToggle { 120, 124, 504, 26 };
constexpr Box outputEditor { 120, 160, 404, 26 };
constexpr Box chooseButton { 532, 160, 92, 26 };
constexpr Box progressBar { 16, 200, 608, 22 };
constexpr Box report { 16, 232, 608, 272 };
constexpr Box exportStart { 400, 516, 108, 30 };
constexpr Box exportClose { 516, 516, 108, 30 };

} // namespace kvm::app::layout
