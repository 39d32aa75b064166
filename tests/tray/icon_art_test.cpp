// The icons and the menu table: every icon at every size with the state it must show, the pixel byte
// order the hosts read, the shipped SVG files matching the drawing, and the menu's entries.
#include "resources/icon_art.h"
#include "resources/resource.h"
#include "resources/tray_menu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One pixel's four channels in the order the pixmap stores them, alpha first.
struct Pixel {
    int a, r, g, b;
};

// Samples the pixel at a fraction of the width and height, truncated toward zero. On a 48-pixel
// icon, (0.07, 0.75) gives column 3 and row 36, so the bytes start at (36 * 48 + 3) * 4 = 6924.
// Both fractions must stay below 1.0 to index inside the buffer.
Pixel At(const platform::IconPixmap& pixmap, double x, double y) {
    const int px = static_cast<int>(x * pixmap.width), py = static_cast<int>(y * pixmap.height);
    const std::size_t i = (static_cast<std::size_t>(py) * static_cast<std::size_t>(pixmap.width) + px) * 4;
    return {pixmap.argb[i], pixmap.argb[i + 1], pixmap.argb[i + 2], pixmap.argb[i + 3]};
}

// Each icon id, the theme name it must report, and whether its picture carries the red badge.
struct IconCase {
    unsigned id;
    const char* themeName;
    bool badge;
};
const IconCase kIcons[] = {
    {IDR_MAINFRAME, "velmora", false},
    {IDI_NEEDS_CREDENTIALS, "velmora-needs-credentials", true},
    {IDI_ERROR, "velmora-error", true},
    {IDI_ANIMATION_FIRST, "velmora-sync-1", true},
    {IDI_ANIMATION_FIRST + 1, "velmora-sync-2", true},
    {IDI_ANIMATION_FIRST + 2, "velmora-sync-3", true},
    {IDI_ANIMATION_LAST, "velmora-sync-4", true},
};

TEST(IconArtTest, EveryIconAtEverySize) {
    for (const IconCase& icon : kIcons) {
        SCOPED_TRACE(icon.themeName);
        const auto image = LoadIconResource(icon.id);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->themeName, icon.themeName);
        // One pixmap for each entry of kIconSizes, in that order, each one square at that size.
        ASSERT_EQ(image->pixmaps.size(), std::size(kIconSizes));
        for (std::size_t i = 0; i < image->pixmaps.size(); ++i) {
            const platform::IconPixmap& pixmap = image->pixmaps[i];
            SCOPED_TRACE(pixmap.width);
            EXPECT_EQ(pixmap.width, kIconSizes[i]);
            EXPECT_EQ(pixmap.height, kIconSizes[i]);
            // Four bytes per pixel, with no padding between rows.
            ASSERT_EQ(pixmap.argb.size(), static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
            // Transparent around the picture, opaque on the globe.
            EXPECT_EQ(At(pixmap, 0.0, 0.0).a, 0);
            EXPECT_EQ(At(pixmap, 0.99, 0.0).a, 0);
            EXPECT_EQ(At(pixmap, 0.56, 0.30).a, 255);
            // Smaller sizes are checked only for the transparent corners and the opaque globe; the
            // badge check starts at 32 pixels.
            if (pixmap.width < 32)
                continue;
            // The badge's red ground, bytes in the order A, R, G, B; the idle icon has none.
            const Pixel badge = At(pixmap, 0.07, 0.75);
            if (icon.badge) {
                EXPECT_EQ(badge.a, 255);
                EXPECT_GT(badge.r, 150);
                EXPECT_LT(badge.g, 90);
                EXPECT_LT(badge.b, 90);
            } else {
                // Only the exact red-badge combination is ruled out, so the idle icon may still
                // have colour at that spot.
                EXPECT_FALSE(badge.a == 255 && badge.r > 150 && badge.g < 90);
            }
        }
    }
    // Ids outside the icon table give no icon and no theme name, and a size of 0 renders nothing.
    EXPECT_EQ(LoadIconResource(IDR_TRAYMENU), nullptr);
    EXPECT_EQ(IconResourceThemeName(131), nullptr);
    EXPECT_FALSE(RenderIconResource(IDR_MAINFRAME, 0));
}

TEST(IconArtTest, StatesLookDifferentAndTheAnimationMoves) {
    // Renders at 24 pixels and dereferences the result, so every id listed here must render.
    auto pixels = [](unsigned id) { return RenderIconResource(id, 24)->argb; };
    const unsigned distinct[] = {IDR_MAINFRAME, IDI_NEEDS_CREDENTIALS, IDI_ERROR, 137, 138, 139, 140};
    for (unsigned a : distinct) {
        for (unsigned b : distinct) {
            // Each unordered pair is compared once: seven ids give 21 comparisons.
            if (a < b) {
                EXPECT_NE(pixels(a), pixels(b)) << a << " and " << b << " look the same";
            }
        }
    }
}

// The files on disk must match IconResourceSvg byte for byte; binary mode keeps line endings
// exactly as written.
TEST(IconArtTest, ShippedSvgFilesAreTheDrawing) {
    for (const IconCase& icon : kIcons) {
        SCOPED_TRACE(icon.themeName);
        const std::string path = std::string(VELMORA_SOURCE_DIR) + "/resources/icons/hicolor/scalable/apps/" +
                                 icon.themeName + ".svg";
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path << " is missing; write it with velmora_icon_tool svg";
        std::ostringstream content;
        content << file.rdbuf();
        EXPECT_EQ(content.str(), *IconResourceSvg(icon.id)) << "regenerate with velmora_icon_tool svg";
    }
}

TEST(TrayMenuTest, TheMenuTable) {
    const auto menu = LoadMenuResource(IDR_TRAYMENU);
    ASSERT_TRUE(menu);
    // Six entries, with the separator fourth, carrying command 0 and an empty label.
    ASSERT_EQ(menu->size(), 6u);
    const struct {
        unsigned command;
        const char* label;
        bool separator;
    } kExpected[] = {
        {ID_TRAY_PREFERENCES, "Preferences", false},
        {ID_TRAY_STATUS, "Status", false},
        {ID_TRAY_LAUNCH_FOLDER, "Launch Shared Folder", false},
        {0, "", true},
        {ID_TRAY_PAUSE, "Pause synchronization", false},
        {ID_TRAY_EXIT, "Exit", false},
    };
    for (std::size_t i = 0; i < menu->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*menu)[i].commandId, kExpected[i].command);
        EXPECT_EQ((*menu)[i].label, kExpected[i].label);
        EXPECT_EQ((*menu)[i].separator, kExpected[i].separator);
    }
    // An id that is not a menu yields no table.
    EXPECT_FALSE(LoadMenuResource(IDR_MAINFRAME));
}

} // namespace
