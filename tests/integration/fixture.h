// Builds the real main window from the real layout in an offscreen application.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "forms.h"
#include "mainwindow.h"
#include "testapp.h"

struct ShownMessage {
    std::string text;
    std::string caption;
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Lets posted messages, timers and paints through for about `ms` milliseconds.
    static void Pump(int ms = 0);
    // Shows the main window (maximised) as Run would, and handles what that posts.
    void ShowMainForm();
    // Grabs the client area of a form as it is on screen.
    static std::vector<std::uint32_t> Grab(TWinControl* control, int* width, int* height);

    TMainForm* form = nullptr;
    std::vector<ShownMessage> messages;
};
