/*
 * Gives each test a main form of its own. The registry path and the message box hook are in place
 * before the form is built, and the form is deleted before the hook is taken back. Message boxes
 * are answered with OK and collected in the fixture for the test to read.
 */
#include "fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>

#include "boardimage.h"

#include <cstdio>
#include <cstdlib>

void MainFormTest::SetUp()
{
    // Never the machine's registry: tests that need one name their own before this.
    static const std::string registry = std::string(SETUP_BINARY_DIR) + "/integration-registry.reg";
    // While the variable stays set, later tests in the same process skip this branch and keep the
    // file as it is.
    if (getenv("SETUP_REGISTRY") == nullptr) {
        std::remove(registry.c_str());
        setenv("SETUP_REGISTRY", registry.c_str(), 0);
    }
    TApplication& app = TestApplication();
    app.SetMessageBoxHook([this](const std::string& text, const std::string& caption, TMsgDlgType, TMsgDlgButtons) {
        messages.push_back({text, caption});
        return mrOk;
    });
    form = new TMainForm(&app);
    MainForm = form;
    app.SetMainForm(form);
}

void MainFormTest::TearDown()
{
    // The hook captures this fixture, so it must be cleared before the fixture goes, but it still
    // answers while the form is destroyed.
    delete form;
    form = nullptr;
    MainForm = nullptr;
    TestApplication().SetMessageBoxHook(nullptr);
    Pump();
}

void MainFormTest::Pump(int ms)
{
    QElapsedTimer timer;
    timer.start();
    // Runs at least one round, so Pump(0) still delivers what is already posted.
    do {
        QApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (timer.elapsed() < ms);
}

void MainFormTest::ShowMainForm()
{
    form->SetVisible(true);
    // The board is painted, and what its first paint builds exists, once this returns.
    QElapsedTimer timer;
    timer.start();
    do
        Pump(10);
    while (!form->BoardImage1->Painted() && timer.elapsed() < 5000);
    Pump(20);
}

std::vector<std::uint32_t> MainFormTest::Grab(TWinControl* control, int* width, int* height)
{
    QImage image = control->ClientWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    *width = image.width();
    *height = image.height();
    // Stored row by row with the top byte cleared: in an image 100 wide, pixel (3, 2) is at index
    // 203.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(image.width()) * image.height());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            pixels[static_cast<std::size_t>(y) * image.width() + x] = image.pixel(x, y) & 0xFFFFFF;
    return pixels;
}
