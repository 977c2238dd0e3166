// The style kit: palette, brand images, flat buttons, fields, cards, symbols.
#include <gtest/gtest.h>

#include <QImage>

#include "tests/support/widget_env.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace morvask {
namespace {

// Initialising this variable registers the environment before the tests run, so the QApplication
// exists by the time the first widget is built. googletest takes ownership of the object.
auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetEnv());

TEST(Brand, PaletteMatchesTheBrandColours) {
    struct Case {
        const QColor& c;
        const char* hex;
    } cases[] = {
        {Brand::teal(), "#2b858d"},  {Brand::tealDark(), "#1f666d"}, {Brand::gray(), "#9ea3a5"},
        {Brand::dark(), "#263238"},  {Brand::back(), "#eef3f4"},     {Brand::danger(), "#c0392b"},
        {Brand::slate(), "#5b686e"}, {Brand::disabledGrey(), "#c7c7c7"}, {Brand::cardBorder(), "#d4d4d4"},
    };
    for (const Case& k : cases) {
        // QColor::name() gives lower-case #rrggbb without the alpha, so opacity needs its own
        // check.
        EXPECT_EQ(k.c.name(), k.hex);
        EXPECT_EQ(k.c.alpha(), 255);
    }
}

TEST(Brand, ImagesDecodeAtTheirSizes) {
    // These two must stop the test on failure, since the lines below dereference both optionals.
    ASSERT_TRUE(Brand::logo().has_value());
    ASSERT_TRUE(Brand::mark().has_value());
    EXPECT_EQ(Brand::logo()->size(), QSize(685, 140));
    EXPECT_EQ(Brand::mark()->size(), QSize(64, 64));
    EXPECT_TRUE(Brand::mark()->hasAlphaChannel());
    EXPECT_EQ(Brand::mark()->pixelColor(0, 0).alpha(), 0) << "the mark's corners are transparent";
    // The logo has to keep its colour table; a decoder that converted it to 32-bit pixels would
    // fail here.
    EXPECT_EQ(Brand::logo()->format(), QImage::Format_Indexed8);
}

TEST(Brand, DecodeRefusesWhatIsNotStrictBase64OrAnImage) {
    // Each bad text but two is this one with a single change, so a refusal can be put down to that
    // change. The "hello, world" row passes the Base64 step and has to be refused as an image.
    const QString good = markB64();
    struct Case {
        const char* what;
        QString text;
    } cases[] = {
        {"line break inside", good.left(40) + "\n" + good.mid(40)},
        {"space inside", good.left(40) + " " + good.mid(40)},
        {"trailing line end", good + "\n"},
        {"non-Latin character", good.left(40) + QChar(0x0130) + good.mid(40)},
        {"valid Base64, not an image", QString::fromLatin1(QByteArray("hello, world").toBase64())},
        {"empty", QString()},
        {"cut short", good.left(good.size() / 2)},
    };
    for (const Case& k : cases) EXPECT_FALSE(Brand::decode(k.text).has_value()) << k.what;
    // Without this, a decoder that refused everything would pass the loop above.
    EXPECT_TRUE(Brand::decode(good).has_value());
}

// Kinds 0, 1 and 2 give teal, slate and danger; 7 and -1 show that values outside that range fall
// back to slate on both sides.
TEST(FlatButton, KindChoosesTheBase) {
    struct Case {
        int kind;
        QColor want;
    } cases[] = {{0, Brand::teal()}, {1, Brand::slate()}, {2, Brand::danger()}, {7, Brand::slate()}, {-1, Brand::slate()}};
    for (const Case& k : cases) {
        FlatButton b("X", {}, k.kind, QSize(100, 30));
        EXPECT_EQ(b.base(), k.want) << "kind " << k.kind;
        // For an enabled button the colour shown equals the base; the next test covers where the
        // two part.
        EXPECT_EQ(b.backgroundColor(), k.want) << "kind " << k.kind;
        EXPECT_EQ(b.geometry(), QRect(0, 0, 100, 30));
    }
}

TEST(FlatButton, DisabledIsGreyWhateverTheBase) {
    FlatButton b("Sil", "trash", 2, QSize(80, 26));
    b.setButtonEnabled(false);
    EXPECT_EQ(b.backgroundColor(), Brand::disabledGrey());
    // The base is stored while the button is disabled, but the grey keeps covering it. Enabling
    // then shows tealDark, not the danger colour the button was built with.
    b.setBase(Brand::tealDark());
    EXPECT_EQ(b.backgroundColor(), Brand::disabledGrey()) << "a new base waits for enabling";
    b.setButtonEnabled(true);
    EXPECT_EQ(b.backgroundColor(), Brand::tealDark());
    // Qt's own setEnabled (a parent being disabled, for one) repaints the same way.
    b.setEnabled(false);
    EXPECT_EQ(b.backgroundColor(), Brand::disabledGrey());
}

TEST(FlatButton, ClickRunsTheAction) {
    int clicks = 0;
    // The action captures `clicks` by reference, so the counter is declared before the button and
    // outlives it.
    FlatButton b("Bağlan", "arrow.right.circle", 0, QSize(140, 34), nullptr, [&] { ++clicks; });
    b.click();
    // Read straight after click(), so the action has to run within that call and not from a later
    // event loop pass.
    EXPECT_EQ(clicks, 1);
    b.setButtonEnabled(false);
    b.click();
    EXPECT_EQ(clicks, 1) << "a disabled button does nothing";
}

TEST(FlatButton, SymbolPlacement) {
    // Placement follows from what the button has: a symbol without a title is Only, both together
    // are Leading, and a title without a symbol is None.
    FlatButton copy("", "doc.on.doc", 0, QSize(38, 24));
    EXPECT_EQ(copy.imagePosition(), FlatButton::ImagePosition::Only);

    FlatButton conn("Bağlan", "arrow.right.circle", 0, QSize(140, 34));
    EXPECT_EQ(conn.imagePosition(), FlatButton::ImagePosition::Leading);

    // Retitling without a symbol keeps the image; an unknown symbol keeps it too.
    FlatButton share("Paylaşımı Başlat", "play.fill", 0, QSize(150, 34));
    share.set("Girişte otomatik başlat");
    EXPECT_EQ(share.text(), "Girişte otomatik başlat");
    EXPECT_EQ(share.imagePosition(), FlatButton::ImagePosition::Leading);
    EXPECT_EQ(share.symbolName(), "play.fill");
    // The title may change even though the symbol name is unknown; the old picture stays instead
    // of leaving the button bare.
    share.set("Paylaşımı Durdur", "no.such.symbol");
    EXPECT_EQ(share.symbolName(), "play.fill");
    share.set("Paylaşımı Durdur", "stop.fill");
    EXPECT_EQ(share.symbolName(), "stop.fill");

    FlatButton plain("Girişte otomatik başlat", {}, 1, QSize(190, 22));
    EXPECT_EQ(plain.imagePosition(), FlatButton::ImagePosition::None);
}

TEST(FlatButton, PaintsItsBackgroundAndAWhiteSymbol) {
    // No title here, so any white found below has to come from the symbol and not from text.
    FlatButton b("", "doc.on.doc", 0, QSize(38, 24));
    QImage img = b.grab().toImage();
    // On a 38 by 24 button, (3, 12) is at half height and three pixels in, clear of the rounded
    // corners and of the centred symbol.
    EXPECT_EQ(img.pixelColor(3, 12).name(), Brand::teal().name()) << "left edge, away from the corners";
    bool white = false;
    // Stops at the first near-white pixel. The teal #2b858d has a lightness of (141 + 43) / 2 =
    // 92, so the background cannot pass 225, while slightly blended symbol edges still can.
    for (int y = 0; y < img.height() && !white; ++y)
        for (int x = 0; x < img.width() && !white; ++x) white = img.pixelColor(x, y).lightness() > 225;
    EXPECT_TRUE(white) << "the symbol is drawn in white";
    b.setButtonEnabled(false);
    EXPECT_EQ(b.grab().toImage().pixelColor(3, 12).name(), Brand::disabledGrey().name());
}

TEST(Symbols, EveryProgramSymbolExistsEvenWithoutATheme) {
    const char* names[] = {"display", "network", "doc.on.doc", "key", "play.fill", "stop.fill", "xmark.circle",
                           "square.and.arrow.up", "doc.on.clipboard", "book", "arrow.right.circle",
                           "arrow.up.left.and.arrow.down.right", "checkmark", "plus", "pencil", "trash"};
    // With a theme name that does not exist, the desktop's icon theme cannot supply a picture and
    // hide a missing bundled one.
    QIcon::setThemeName("no-such-theme");
    for (const char* n : names) {
        EXPECT_TRUE(hasSymbol(n)) << n;
        QIcon icon = symbolIcon(n, Qt::white, 16);
        // A null icon ends the test here, whereas a failed EXPECT lets the remaining names be
        // checked.
        ASSERT_FALSE(icon.isNull()) << n;
        EXPECT_FALSE(icon.pixmap(16, 16).toImage().isNull()) << n;
    }
    // Their freedesktop names reach the same bundled pictures.
    EXPECT_TRUE(hasSymbol(freedesktopName("trash")));
    // Unknown and empty names have to be refused, or the checks in the loop would prove nothing.
    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    EXPECT_FALSE(hasSymbol(""));
}

TEST(Widgets, LabelFieldAndCardFollowTheirSettings) {
    QWidget root;
    QLabel* l = makeLabel(&root, "Yerel IP", QRect(16, 50, 70, 16), {.size = 11, .bold = true, .color = Brand::gray(),
                                                                     .align = Qt::AlignRight});
    EXPECT_EQ(l->geometry(), QRect(16, 50, 70, 16));
    // The size setting is in pixels, so it is read back with pixelSize(); a font set in points
    // would give -1.
    EXPECT_EQ(l->font().pixelSize(), 11);
    EXPECT_TRUE(l->font().bold());
    EXPECT_EQ(l->palette().color(QPalette::WindowText), Brand::gray());
    // Tests the one flag, as the alignment may carry a vertical part too.
    EXPECT_TRUE(l->alignment() & Qt::AlignRight);
    EXPECT_EQ(l->textInteractionFlags(), Qt::NoTextInteraction);

    QLineEdit* ro = makeField(&root, QRect(92, 78, 178, 24), {.readonly = true}, "123 456 789");
    EXPECT_TRUE(ro->isReadOnly());
    EXPECT_EQ(ro->text(), "123 456 789");
    // No size was passed, so 13 is the field's default.
    EXPECT_EQ(ro->font().pixelSize(), 13);
    ro->selectAll();
    EXPECT_EQ(ro->selectedText(), "123 456 789") << "a read-only value can still be selected";
    QLineEdit* pw = makeField(&root, QRect(70, 80, 162, 24), {.secure = true});
    // Secure changes how the text is shown and leaves the field editable.
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(pw->isReadOnly());

    FlippedView* card = makeCard(&root, "Bu bilgisayarı paylaş", "display", QRect(12, 93, 332, 345));
    EXPECT_EQ(card->geometry(), QRect(12, 93, 332, 345));
    EXPECT_EQ(card->background(), QColor(Qt::white));
    EXPECT_EQ(card->borderColor(), Brand::cardBorder());
    EXPECT_EQ(card->borderWidth(), 1);
    EXPECT_EQ(card->cornerRadius(), 6);
    // Stops the test before a null title would be dereferenced.
    ASSERT_NE(cardTitle(card), nullptr);
    // The title starts at 44 and is 60 narrower than the card: 332 - 60 = 272, which leaves 16 on
    // the right.
    EXPECT_EQ(cardTitle(card)->geometry(), QRect(44, 12, 272, 20));
    EXPECT_EQ(cardTitle(card)->palette().color(QPalette::WindowText), Brand::tealDark());
    ASSERT_NE(cardSymbol(card), nullptr);
    // The symbol ends at 16 + 22 = 38, six pixels before the title.
    EXPECT_EQ(cardSymbol(card)->geometry(), QRect(16, 10, 22, 22));

    FlippedView* bare = makeCard(&root, "Başlık", "no.such.symbol", QRect(0, 0, 200, 100));
    EXPECT_EQ(cardSymbol(bare), nullptr) << "an unknown symbol adds nothing";
    // The same width rule holds without a symbol: 200 - 60 = 140.
    EXPECT_EQ(cardTitle(bare)->width(), 140);
}

}  // namespace
}  // namespace morvask
