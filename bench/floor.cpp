// The floor for the start-up and memory comparisons: the least a Qt 6 program can do to show
// what `setup` shows first. A maximised window paints the board photograph (decoded by
// QImage) centred; right after that first paint it maps a tiny window titled "Help", the
// marker the outside waiter (mapwait) looks for, as it does for setup's help window.
#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

class BoardWindow : public QWidget {
public:
    explicit BoardWindow(const QImage& board) : FBoard(board) { setWindowTitle(QStringLiteral("Floor")); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        painter.drawImage((width() - FBoard.width()) / 2, (height() - FBoard.height()) / 2, FBoard);
        if (!FPainted) {
            FPainted = true;
            // Queued: the backing store reaches the screen when this paint returns.
            QTimer::singleShot(0, this, [this] { ShowHelp(); });
        }
    }

private:
    void ShowHelp()
    {
        FHelp.setWindowTitle(QStringLiteral("Help"));
        FHelp.resize(64, 32);
        FHelp.show();
    }

    QImage FBoard;
    QWidget FHelp;
    bool FPainted = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Embedded like setup's copy, so neither program reads the photograph from disk.
    QImage board(QStringLiteral(":/floor/board.jpg"));
    if (board.isNull()) {
        std::fprintf(stderr, "floor: cannot decode the board photograph\n");
        return 1;
    }
    BoardWindow window(board);
    window.showMaximized();
    return app.exec();
}
