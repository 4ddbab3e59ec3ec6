// The peer for the first-screen comparison: a plain Qt 6 Widgets program that shows what
// `setup` shows on its first screen, built the way a Qt developer would build it. The main
// window comes up maximised with the same title, the same menus and the same title line over
// the board photograph, centred; once it is up, the installed-cards window shows the card
// list, and 100 ms later (as setup's one-shot timer does) the help window shows the same help
// text in a QTextEdit. The help window's title "Help" is the marker mapwait waits for.
//
//   peer CARDS-FILE     the installed-cards text, one line of the window per line of the file
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const QString kCardName = QStringLiteral("OCTA-422(485)");

// The help text with the same words, sizes and colours as setup's (12 pt Verdana, white on
// dark green; the circle names 16 pt bold in their colours).
QString HelpHtml()
{
    const QString yellow = QStringLiteral("#ffff40"), blue = QStringLiteral("#4040ff"), red = QStringLiteral("#ff4040");
    auto big = [](const QString& colour, const QString& text) {
        return QStringLiteral("<span style=\"font-size:16pt; font-weight:bold; color:%1\">%2</span>").arg(colour, text);
    };
    auto col = [](const QString& colour, const QString& text) {
        return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour, text);
    };
    QString h = QStringLiteral("<body style=\"font-family:Verdana; font-size:12pt; color:#ffffff\">");
    h += QStringLiteral("<p>Quorvex ") + kCardName + QStringLiteral(" Series Setup Program</p>");
    h += QStringLiteral(
        "<p>This program will help you configure the option jumpers and settings associated with this "
        "product. You should have the product in-hand when first using this program.</p>");
    h += QStringLiteral("<p>") + big(yellow, QStringLiteral("Yellow circles"))
        + QStringLiteral(" provide information on configuring jumpers and switches.</p>");
    h += QStringLiteral("<p>") + big(blue, QStringLiteral("Blue circles"))
        + QStringLiteral(
             " are informational only. They provide information on standard and optional features of the "
             "product family.</p>");
    h += QStringLiteral("<p>") + big(red, QStringLiteral("Red circles"))
        + QStringLiteral(
             " handle calibration and types of configuration that require actually controlling the "
             "hardware device. Run this setup program again once the card is installed. Repeat the ")
        + col(yellow, QStringLiteral("setup circles"))
        + QStringLiteral(" (using the same settings) to configure this program, then perform the ")
        + col(red, QStringLiteral("calibration circles")) + QStringLiteral(".</p>");
    h += QStringLiteral("<p>") + big(QStringLiteral("#ffffff"), QStringLiteral("General Tips:"))
        + QStringLiteral(
             " Recommended monitor resolution for this setup program is 1280x960 or larger. On a lower "
             "resolution the screen will get crowded quickly. On a higher resolution you will probably want "
             "to resize these screens larger.</p>");
    h += QStringLiteral("<p>Mouse over the highlight circles to see configuration or information popups for ")
        + col(yellow, QStringLiteral("setup")) + QStringLiteral(", ") + col(blue, QStringLiteral("features"))
        + QStringLiteral(", and ") + col(red, QStringLiteral("calibration"))
        + QStringLiteral(
             ". Click a highlight circle to make its popup remain on-screen. You can have all or as many of "
             "these popups onscreen at the same time as you desire.</p>");
    h += QStringLiteral("<p>") + big(QStringLiteral("#ffffff"), QStringLiteral("Note:"))
        + QStringLiteral(
             " Make sure to set the jumpers for each option group &mdash; the configuration options for "
             "each port are handled identically; this program only shows the setup once, but you need to "
             "perform this setup for each group of options on your device.</p>");
    h += QStringLiteral("<p>To see a list of ") + kCardName + QStringLiteral(" cards installed, click \"Display ")
        + kCardName + QStringLiteral(" Cards Installed\" under the File menu.</p></body>");
    return h;
}

QFont Bold(const char* family, int points)
{
    QFont font(QString::fromLatin1(family), points);
    font.setBold(true);
    return font;
}

// The board photograph centred on white, and the title line at the top.
class BoardView : public QWidget {
public:
    BoardView(const QImage& board, QWidget* parent) : QWidget(parent), FBoard(board)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        FTitle = new QLabel(kCardName + QStringLiteral(" Series Setup Program"), this);
        FTitle->setFont(Bold("Arial", 18));
        FTitle->setAlignment(Qt::AlignHCenter);
        layout->addWidget(FTitle);
        layout->addStretch();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.drawImage((width() - FBoard.width()) / 2, (height() - FBoard.height()) / 2, FBoard);
    }

private:
    QImage FBoard;
    QLabel* FTitle;
};

class CardsWindow : public QWidget {
public:
    explicit CardsWindow(const QString& text)
    {
        setWindowTitle(kCardName + QStringLiteral(" Cards installed"));
        setWindowFlag(Qt::WindowStaysOnTopHint);
        auto* layout = new QVBoxLayout(this);
        auto* memo = new QPlainTextEdit(text, this);
        memo->setReadOnly(true);
        memo->setFont(Bold("Arial", 10));
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo->setMinimumSize(305, 89);
        layout->addWidget(memo);
        auto* close = new QPushButton(QStringLiteral("Close"), this);
        connect(close, &QPushButton::clicked, this, &QWidget::hide);
        layout->addWidget(close, 0, Qt::AlignHCenter);
    }
};

class HelpWindow : public QWidget {
public:
    HelpWindow()
    {
        setWindowTitle(QStringLiteral("Help"));
        setWindowFlag(Qt::WindowStaysOnTopHint);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 8);
        auto* label = new QLabel(QStringLiteral("How to use this program"), this);
        label->setFont(Bold("Arial", 12));
        label->setAlignment(Qt::AlignHCenter);
        layout->addWidget(label);
        auto* text = new QTextEdit(this);
        text->setReadOnly(true);
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        text->setStyleSheet(QStringLiteral("QTextEdit { background: rgb(0, 32, 0); }"));
        text->setHtml(HelpHtml());
        layout->addWidget(text, 1);
        auto* buttons = new QHBoxLayout;
        auto* close = new QPushButton(QStringLiteral("Close"), this);
        connect(close, &QPushButton::clicked, this, &QWidget::hide);
        buttons->addStretch();
        buttons->addWidget(close);
        buttons->addStretch();
        buttons->addWidget(new QPushButton(QStringLiteral("Start"), this));
        buttons->addStretch();
        layout->addLayout(buttons);
        // setup's size: 305 x 138 client pixels scaled by a third of the screen's height in
        // hundreds, never below 1.
        const QScreen* screen = QGuiApplication::primaryScreen();
        const double s = screen != nullptr ? std::max(1.0, screen->geometry().height() / 300.0) : 1.0;
        resize(static_cast<int>(std::nearbyint(305 * s)), static_cast<int>(std::nearbyint(138 * s)));
    }
};

class MainWindow : public QMainWindow {
public:
    MainWindow(const QImage& board, const QString& cards) : FCards(cards)
    {
        setWindowTitle(QStringLiteral("Setup"));
        QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
        file->addAction(QStringLiteral("Display ") + kCardName + QStringLiteral(" Cards Installed"));
        file->addAction(QStringLiteral("Serial &Ports"));
        file->addAction(QStringLiteral("&Exit"), this, &QWidget::close);
        QMenu* settings = menuBar()->addMenu(QStringLiteral("&Settings"));
        settings->addAction(QStringLiteral("&Baud Multiplier"));
        settings->addAction(QStringLiteral("&Line Termination"));
        QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
        help->addAction(QStringLiteral("H&ow to use this program"));
        help->addAction(QStringLiteral("&Technical Support"));
        setCentralWidget(new BoardView(board, this));
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QMainWindow::showEvent(event);
        if (!FShown) {
            FShown = true;
            // Queued, as setup posts its start-up message at the first show: the other
            // windows come once the main window is up.
            QTimer::singleShot(0, this, [this] { ShowOthers(); });
        }
    }

private:
    void ShowOthers()
    {
        FHelpWindow = new HelpWindow;
        FCardsWindow = new CardsWindow(FCards);
        FCardsWindow->show();
        QTimer::singleShot(100, this, [this] {
            // Centred on the main window, as setup places its help.
            FHelpWindow->move(geometry().center() - FHelpWindow->rect().center());
            FHelpWindow->show();
        });
    }

    QString FCards;
    CardsWindow* FCardsWindow = nullptr;
    HelpWindow* FHelpWindow = nullptr;
    bool FShown = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/peer/setup.xpm")));
    QString cards;
    if (argc > 1) {
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "peer: cannot read %s\n", argv[1]);
            return 1;
        }
        cards = QString::fromUtf8(file.readAll());
    }
    // Embedded like setup's copy, so neither program reads the photograph from disk.
    QImage board(QStringLiteral(":/peer/board.jpg"));
    if (board.isNull()) {
        std::fprintf(stderr, "peer: cannot decode the board photograph\n");
        return 1;
    }
    MainWindow window(board, cards);
    window.showMaximized();
    return app.exec();
}
