#include "tarnwick_iced/qt/reconciler.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "tarnwick_iced/qt/flow_layout.hpp"
#include "tarnwick_iced/qt/images.hpp"
#include "tarnwick_iced/qt/text_widgets.hpp"
#include "tarnwick_iced/view/styles.hpp"

namespace tarnwick_iced::qt {

using view::Align;
using view::Colour;
using view::Kind;
using view::Length;
using view::Node;

QString mnemonic_free(std::string_view text) {
    QString label = QString::fromUtf8(text.data(), qsizetype(text.size()));
    label.replace(QLatin1Char('&'), QLatin1String("&&"));
    return label;
}

namespace {

// A page area that scrolls to the widget the focus moves to only when the
// user moves it: a pressed button that turns disabled while its command runs,
// or goes (a note's Close), hands the focus on, and scrolling to where it
// went would move every control under the pointer.
class PageArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    bool focusNextPrevChild(bool next) override {
        QWidget* from = window()->focusWidget();
        if (from && (!from->isEnabled() || !from->isVisible())) return QWidget::focusNextPrevChild(next);
        return QScrollArea::focusNextPrevChild(next);
    }
};

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QString hex(Colour colour) { return QString::fromStdString(view::hex(colour)); }

QString px(float value) { return QString::number(int(std::lround(value))) + QStringLiteral("px"); }

bool is_group(Kind kind) {
    return kind == Kind::Column || kind == Kind::Row || kind == Kind::Container || kind == Kind::Flow ||
           kind == Kind::Stack;
}

bool grows(const Length& length) { return length.mode == Length::Mode::Fill || length.mode == Length::Mode::Portion; }

// The width (height) a node takes when it does not say: inputs, progress
// bars, dividers and scrollables fill across; a group holding something that
// fills, fills too.
Length effective_width(const Node& node) {
    if (node.width.mode != Length::Mode::Shrink) return node.width;
    switch (node.kind) {
        case Kind::Input:
        case Kind::Progress:
        case Kind::Divider:
        case Kind::Scrollable:
        case Kind::Flow:  // wraps at the width it is given
            return Length::fill();
        default:
            break;
    }
    if (is_group(node.kind))
        for (const auto& child : node.children)
            if (grows(effective_width(child))) return Length::fill();
    return node.width;
}

Length effective_height(const Node& node) {
    if (node.height.mode != Length::Mode::Shrink) return node.height;
    if (is_group(node.kind) && node.kind != Kind::Flow)
        for (const auto& child : node.children)
            if (grows(effective_height(child))) return Length::fill();
    return node.height;
}

QString font_rules(const Node& node, float default_size) {
    QString rules;
    rules += node.font == view::Font::Mono ? QStringLiteral("font-family: \"JetBrains Mono\";")
                                           : QStringLiteral("font-family: \"Inter\";");
    if (node.font == view::Font::Bold) rules += QStringLiteral("font-weight: bold;");
    float size = node.size > 0 ? node.size : default_size;
    if (size > 0) rules += QStringLiteral("font-size: ") + px(size) + QLatin1Char(';');
    return rules;
}

QString surface_rules(std::optional<Colour> background, std::optional<Colour> border) {
    QString rules;
    rules += QStringLiteral("background: ") + (background ? hex(*background) : QStringLiteral("transparent")) + ';';
    rules += QStringLiteral("border: 1px solid ") + (border ? hex(*border) : QStringLiteral("transparent")) + ';';
    rules += QStringLiteral("border-radius: 4px;");
    return rules;
}

QString padding_rules(const view::Padding& padding) {
    return QStringLiteral("padding: %1 %2 %3 %4;")
        .arg(px(padding.top), px(padding.right), px(padding.bottom), px(padding.left));
}

// What a button shows: its label, or the first text among its children with
// the texts after it as marks in their own colours (a tab with its update
// dot), as far apart as the group holding them spaces its children.
struct ButtonContent {
    std::string label;
    std::vector<Mark> marks;
    int spacing = 0;
};

ButtonContent button_content(const Node& node) {
    ButtonContent content{node.text, {}, 0};
    if (node.children.empty()) return content;
    bool labelled = false;
    std::function<void(const Node&, float)> walk = [&](const Node& child, float spacing) {
        if (child.kind == Kind::Text && !child.text.empty()) {
            if (!labelled) {
                content.label = child.text;
                labelled = true;
                return;
            }
            QFont font(q(child.font == view::Font::Mono ? view::MONO_FAMILY : view::FONT_FAMILY));
            font.setBold(child.font == view::Font::Bold);
            font.setPixelSize(int(std::lround(child.size > 0 ? child.size : node.size > 0 ? node.size : 12)));
            content.marks.push_back(
                Mark{q(child.text), QColor(hex(child.colour.value_or(view::palette::TEXT))), font});
            content.spacing = int(std::lround(spacing));
        }
        for (const auto& below : child.children) walk(below, child.spacing);
    };
    for (const auto& child : node.children) walk(child, node.spacing);
    return content;
}

// The node's own style sheet, generated from its colours and the palette's
// states; it selects only its widget.
QString sheet(const Node& node, std::uint64_t serial) {
    const QString self = QStringLiteral("*[tw-n=\"%1\"]").arg(serial);
    auto block = [&](const QString& pseudo, const QString& rules) {
        return self + pseudo + QStringLiteral(" { ") + rules + QStringLiteral(" }\n");
    };
    switch (node.kind) {
        case Kind::Text: {
            QString rules = font_rules(node, 0);
            if (node.colour) rules += QStringLiteral("color: ") + hex(*node.colour) + ';';
            return block({}, rules);
        }
        case Kind::Button: {
            using view::ButtonState;
            auto state = [&](ButtonState which) {
                auto colours = view::button_colours(node.look, which);
                return surface_rules(colours.background, colours.border) + QStringLiteral("color: ") +
                       hex(colours.text) + ';';
            };
            // The marks after the label sit in room added to the right.
            view::Padding padding = node.padding;
            if (ButtonContent content = button_content(node); !content.marks.empty())
                padding.right += float(marks_room(content.marks, content.spacing));
            QString base = font_rules(node, 12) + padding_rules(padding) + state(ButtonState::Active);
            if (node.look == view::Look::NameLink || node.look == view::Look::WebLink)
                base += QStringLiteral("text-align: left;");
            return block({}, base) + block(QStringLiteral(":hover"), state(ButtonState::Hovered)) +
                   block(QStringLiteral(":pressed"), state(ButtonState::Pressed)) +
                   block(QStringLiteral(":disabled"), state(ButtonState::Disabled));
        }
        case Kind::Input: {
            auto idle = view::input_colours(false);
            auto focused = view::input_colours(true);
            view::Padding padding = node.padding == view::Padding{} ? view::Padding::all(9) : node.padding;
            QString rules = font_rules(node, 14) + padding_rules(padding) +
                            surface_rules(idle.background, idle.border) + QStringLiteral("color: ") + hex(idle.value) +
                            QStringLiteral("; selection-background-color: ") + hex(idle.selection) +
                            QStringLiteral("; selection-color: ") + hex(idle.value) + ';';
            return block({}, rules) + block(QStringLiteral(":focus"), QStringLiteral("border-color: ") +
                                                                           hex(focused.border) + ';');
        }
        case Kind::Checkbox: {
            QString rules = font_rules(node, 13) + QStringLiteral("spacing: 8px;");
            if (node.colour) rules += QStringLiteral("color: ") + hex(*node.colour) + ';';
            return block({}, rules) + block(QStringLiteral("::indicator"), QStringLiteral("width: 16px; height: 16px;"));
        }
        case Kind::Container: {
            QString out;
            if (node.background || node.border) out += block({}, surface_rules(node.background, node.border));
            if (node.colour)
                out += self + QStringLiteral(" QLabel { color: ") + hex(*node.colour) + QStringLiteral("; }\n");
            return out;
        }
        case Kind::Progress: {
            QString track = hex(node.background.value_or(view::palette::NAVIGATION));
            QString fill = hex(node.colour.value_or(view::palette::ACCENT));
            return block({}, QStringLiteral("background: ") + track + QStringLiteral("; border: none; border-radius: 4px;")) +
                   block(QStringLiteral("::chunk"), QStringLiteral("background: ") + fill +
                                                        QStringLiteral("; border-radius: 4px;"));
        }
        case Kind::Divider:
            return block({}, QStringLiteral("background: ") + hex(node.border.value_or(view::palette::LINE)) +
                                 QStringLiteral("; border: none;"));
        default:
            return {};
    }
}

Qt::Alignment cross(Align align, bool across) {
    if (across) {
        switch (align) {
            case Align::Start: return Qt::AlignTop;
            case Align::Center: return Qt::AlignVCenter;
            case Align::End: return Qt::AlignBottom;
        }
    }
    switch (align) {
        case Align::Start: return Qt::AlignLeft;
        case Align::Center: return Qt::AlignHCenter;
        case Align::End: return Qt::AlignRight;
    }
    return {};
}

}  // namespace

struct Reconciler::Mounted {
    Kind kind = Kind::Container;
    std::string key;  // the node's id: list items are matched by it
    QWidget* widget = nullptr;       // owned by its Qt parent
    QBoxLayout* box = nullptr;       // rows, columns, containers
    FlowLayout* flow = nullptr;      // flows
    QGridLayout* grid = nullptr;     // stacks
    QSpacerItem* tail = nullptr;     // packs a box's children at its start
    std::uint64_t serial = 0;
    QString sheet;
    Length width;   // as the parent lays it out
    Length height;
    std::shared_ptr<Binding> binding;
    std::vector<std::unique_ptr<Mounted>> children;
};

Reconciler::Reconciler(QWidget* host, Emit emit)
    : host_(host), host_layout_(new QVBoxLayout(host)), emit_(std::make_shared<Emit>(std::move(emit))) {
    host_layout_->setContentsMargins(0, 0, 0, 0);
    host_layout_->setSpacing(0);
}

Reconciler::~Reconciler() = default;

QWidget* Reconciler::find(std::string_view id) const {
    auto found = ids_.find(id);
    return found == ids_.end() ? nullptr : found->second.data();
}

void Reconciler::apply(const Node& tree) {
    ids_.clear();
    if (root_ && root_->kind == tree.kind) {
        update(*root_, tree);
        return;
    }
    if (root_) destroy(std::move(root_));
    root_ = create(tree, host_);
    host_layout_->addWidget(root_->widget);
}

std::unique_ptr<Reconciler::Mounted> Reconciler::create(const Node& node, QWidget* parent) {
    auto mounted = std::make_unique<Mounted>();
    mounted->kind = node.kind;
    mounted->serial = ++serial_;
    mounted->binding = std::make_shared<Binding>();
    ++created_;
    auto binding = mounted->binding;
    auto emit = emit_;
    QWidget* widget = nullptr;
    switch (node.kind) {
        case Kind::Column:
        case Kind::Row:
        case Kind::Container: {
            auto* frame = new QFrame(parent);
            QBoxLayout* box = node.kind == Kind::Row ? static_cast<QBoxLayout*>(new QHBoxLayout(frame))
                                                     : static_cast<QBoxLayout*>(new QVBoxLayout(frame));
            box->setContentsMargins(0, 0, 0, 0);
            box->setSpacing(0);
            mounted->box = box;
            mounted->tail = new QSpacerItem(0, 0);
            box->addItem(mounted->tail);
            widget = frame;
            break;
        }
        case Kind::Flow: {
            auto* frame = new QFrame(parent);
            mounted->flow = new FlowLayout(frame);
            widget = frame;
            break;
        }
        case Kind::Stack: {
            auto* frame = new QFrame(parent);
            mounted->grid = new QGridLayout(frame);
            mounted->grid->setContentsMargins(0, 0, 0, 0);
            widget = frame;
            break;
        }
        case Kind::Text:
            widget = new TextLabel(parent, view::LINE_HEIGHT);
            break;
        case Kind::Button: {
            auto* button = new MarkedButton(parent);
            button->setAutoDefault(false);
            button->setCursor(Qt::PointingHandCursor);
            QObject::connect(button, &QPushButton::clicked, button, [binding, emit] {
                if (binding->on_press) (*emit)(*binding->on_press, binding);
            });
            widget = button;
            break;
        }
        case Kind::Input: {
            auto* edit = new QLineEdit(parent);
            QObject::connect(edit, &QLineEdit::textEdited, edit, [binding, emit](const QString& text) {
                if (binding->on_secret) {
                    // The UTF-8 copy is ours alone: wipe it once the secret holds it.
                    QByteArray bytes = text.toUtf8();
                    wick_core::SecretString secret(std::string_view(bytes.constData(), std::size_t(bytes.size())));
                    volatile char* wiped = bytes.data();
                    for (qsizetype i = 0; i < bytes.size(); ++i) wiped[i] = 0;
                    (*emit)(binding->on_secret(std::move(secret)), binding);
                } else if (binding->on_input) {
                    (*emit)(binding->on_input(text.toStdString()), binding);
                }
            });
            QObject::connect(edit, &QLineEdit::returnPressed, edit, [binding, emit] {
                if (binding->on_submit) (*emit)(*binding->on_submit, binding);
            });
            widget = edit;
            break;
        }
        case Kind::Checkbox: {
            auto* box = new QCheckBox(parent);
            QObject::connect(box, &QCheckBox::clicked, box, [binding, emit](bool checked) {
                if (binding->on_toggle) (*emit)(binding->on_toggle(checked), binding);
            });
            widget = box;
            break;
        }
        case Kind::Scrollable: {
            auto* area = new PageArea(parent);
            area->setWidgetResizable(true);
            area->setFrameShape(QFrame::NoFrame);
            area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
            area->viewport()->setAutoFillBackground(false);
            widget = area;
            break;
        }
        case Kind::Progress: {
            auto* bar = new QProgressBar(parent);
            bar->setRange(0, 1000);
            bar->setTextVisible(false);
            bar->setFixedHeight(8);
            widget = bar;
            break;
        }
        case Kind::Image:
            widget = new QLabel(parent);
            break;
        case Kind::Space:
            widget = new QWidget(parent);
            break;
        case Kind::Divider: {
            auto* line = new QFrame(parent);
            line->setFixedHeight(1);
            widget = line;
            break;
        }
    }
    widget->setProperty("tw-n", QString::number(mounted->serial));
    mounted->widget = widget;
    update(*mounted, node);
    return mounted;
}

void Reconciler::bind(Mounted& mounted, const Node& node) {
    Binding& binding = *mounted.binding;
    binding.on_press = node.on_press;
    binding.on_submit = node.on_submit;
    binding.on_input = node.on_input;
    binding.on_secret = node.on_secret;
    binding.on_toggle = node.on_toggle;
}

void Reconciler::style(Mounted& mounted, const Node& node) {
    QString wanted = sheet(node, mounted.serial);
    if (wanted != mounted.sheet) {
        mounted.sheet = wanted;
        mounted.widget->setStyleSheet(wanted);
    }
    QWidget* widget = mounted.widget;
    mounted.width = effective_width(node);
    mounted.height = effective_height(node);
    if (mounted.width.mode == Length::Mode::Fixed) widget->setFixedWidth(int(std::lround(mounted.width.value)));
    if (mounted.height.mode == Length::Mode::Fixed) widget->setFixedHeight(int(std::lround(mounted.height.value)));
    if (node.max_width > 0) widget->setMaximumWidth(int(std::lround(node.max_width)));
}

void Reconciler::update(Mounted& mounted, const Node& node) {
    mounted.key = node.id;
    bind(mounted, node);
    style(mounted, node);
    QWidget* widget = mounted.widget;
    if (!node.id.empty()) {
        ids_.emplace(node.id, widget);
        if (widget->objectName() != q(node.id)) widget->setObjectName(q(node.id));
    }
    if (QString tip = q(node.tip); widget->toolTip() != tip) widget->setToolTip(tip);
    const bool settled = mounted.binding->in_flight == 0;
    switch (node.kind) {
        case Kind::Column:
        case Kind::Row:
        case Kind::Container:
        case Kind::Flow:
        case Kind::Stack: {
            const auto& p = node.padding;
            QLayout* layout = widget->layout();
            QMargins margins(int(std::lround(p.left)), int(std::lround(p.top)), int(std::lround(p.right)),
                             int(std::lround(p.bottom)));
            if (layout->contentsMargins() != margins) layout->setContentsMargins(margins);
            if (mounted.box && mounted.box->spacing() != int(std::lround(node.spacing)))
                mounted.box->setSpacing(int(std::lround(node.spacing)));
            update_children(mounted, node.children);
            place(mounted, node);
            break;
        }
        case Kind::Text: {
            auto* label = static_cast<QLabel*>(widget);
            if (QString text = q(node.text); label->text() != text) label->setText(text);
            break;
        }
        case Kind::Button: {
            auto* button = static_cast<MarkedButton*>(widget);
            ButtonContent content = button_content(node);
            button->set_label(mnemonic_free(content.label), node.elide);
            button->set_marks(std::move(content.marks), content.spacing);
            button->setEnabled(node.on_press.has_value());
            break;
        }
        case Kind::Input: {
            auto* edit = static_cast<QLineEdit*>(widget);
            edit->setEchoMode(node.secure ? QLineEdit::Password : QLineEdit::Normal);
            edit->setReadOnly(!node.on_input && !node.on_secret);
            if (QString hint = q(node.placeholder); edit->placeholderText() != hint) edit->setPlaceholderText(hint);
            if (QPalette palette = edit->palette();
                palette.color(QPalette::PlaceholderText) != QColor(hex(view::input_colours(false).placeholder))) {
                palette.setColor(QPalette::PlaceholderText, QColor(hex(view::input_colours(false).placeholder)));
                edit->setPalette(palette);
            }
            // While the user's own edit is on its way the widget is ahead of
            // the tree; afterwards only a real difference is written, keeping
            // the caret where it was.
            QString value = node.secure ? q(node.secret.view()) : q(node.text);
            if (settled && edit->text() != value) {
                int caret = edit->cursorPosition();
                edit->setText(value);
                edit->setCursorPosition(std::min(caret, int(value.size())));
            }
            break;
        }
        case Kind::Checkbox: {
            auto* box = static_cast<QCheckBox*>(widget);
            if (QString label = mnemonic_free(node.text); box->text() != label) box->setText(label);
            box->setEnabled(bool(node.on_toggle));
            if (settled && box->isChecked() != node.checked) {
                QSignalBlocker quiet(box);
                box->setChecked(node.checked);
            }
            break;
        }
        case Kind::Scrollable: {
            auto* area = static_cast<QScrollArea*>(widget);
            if (node.children.empty()) {
                if (!mounted.children.empty()) {
                    area->takeWidget();
                    destroy(std::move(mounted.children.front()));
                    mounted.children.clear();
                }
                break;
            }
            const Node& child = node.children.front();
            if (!mounted.children.empty() && mounted.children.front()->kind == child.kind) {
                update(*mounted.children.front(), child);
            } else {
                if (!mounted.children.empty()) {
                    area->takeWidget();
                    destroy(std::move(mounted.children.front()));
                    mounted.children.clear();
                }
                mounted.children.push_back(create(child, area));
                area->setWidget(mounted.children.front()->widget);
                mounted.children.front()->widget->setAutoFillBackground(false);
            }
            break;
        }
        case Kind::Progress: {
            auto* bar = static_cast<QProgressBar*>(widget);
            int value = int(std::lround(std::clamp(node.value, 0.0, 1.0) * 1000));
            if (bar->value() != value) bar->setValue(value);
            break;
        }
        case Kind::Image: {
            auto* label = static_cast<QLabel*>(widget);
            QSize size(node.width.mode == Length::Mode::Fixed ? int(node.width.value) : 36,
                       node.height.mode == Length::Mode::Fixed ? int(node.height.value) : 36);
            if (label->property("tw-image").toString() != q(node.text) || label->size() != size) {
                label->setProperty("tw-image", q(node.text));
                label->setPixmap(image_pixmap(node.text, size, label->devicePixelRatioF()));
                label->setFixedSize(size);
            }
            break;
        }
        case Kind::Space:
        case Kind::Divider:
            break;
    }
}

void Reconciler::update_children(Mounted& mounted, const std::vector<Node>& nodes) {
    std::vector<std::unique_ptr<Mounted>> old = std::move(mounted.children);
    mounted.children.clear();
    std::unordered_map<std::string, std::vector<std::size_t>> keyed;
    for (std::size_t i = 0; i < old.size(); ++i)
        if (!old[i]->key.empty()) keyed[old[i]->key].push_back(i);
    std::size_t next_plain = 0;
    for (const Node& node : nodes) {
        std::unique_ptr<Mounted>* match = nullptr;
        if (!node.id.empty()) {
            if (auto found = keyed.find(node.id); found != keyed.end())
                for (std::size_t index : found->second)
                    if (old[index]) {
                        match = &old[index];
                        break;
                    }
        } else {
            while (next_plain < old.size() && (!old[next_plain] || !old[next_plain]->key.empty())) ++next_plain;
            if (next_plain < old.size()) match = &old[next_plain++];
        }
        if (match && (*match)->kind == node.kind) {
            std::unique_ptr<Mounted> kept = std::move(*match);
            update(*kept, node);
            mounted.children.push_back(std::move(kept));
        } else {
            mounted.children.push_back(create(node, mounted.widget));
        }
    }
    for (auto& left : old)
        if (left) destroy(std::move(left));
}

// Puts the children into the group's layout in tree order with the sizes
// the tree asks for: children that fill share the free room by their
// portions, the rest keep their own size, and the tail spacer takes what is
// left so they sit at the start.
void Reconciler::place(Mounted& mounted, const Node& node) {
    lay_out(mounted, node);
    // A widget added to a shown group would be shown by Qt only on the next
    // turn of the event loop, and a layout pass in between would lay the
    // page out without it: a page scrolled near its foot would be scrolled
    // back by the room it lacked, moving every control on the screen. It is
    // shown with its group at once.
    if (!mounted.widget->isVisible()) return;
    for (auto& child : mounted.children)
        if (child->widget->isHidden() && !child->widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
            child->widget->show();
}

void Reconciler::lay_out(Mounted& mounted, const Node& node) {
    if (mounted.grid) {
        for (auto& child : mounted.children)
            if (mounted.grid->indexOf(child->widget) < 0) mounted.grid->addWidget(child->widget, 0, 0);
        return;
    }
    if (mounted.flow) {
        for (std::size_t i = 0; i < mounted.children.size(); ++i) {
            QWidget* widget = mounted.children[i]->widget;
            if (mounted.flow->indexOf(widget) < 0) mounted.flow->insert_widget(int(i), widget);
            else if (mounted.flow->indexOf(widget) != int(i)) mounted.flow->move_widget(widget, int(i));
        }
        mounted.flow->setSpacing(int(std::lround(node.spacing)));
        return;
    }
    QBoxLayout* box = mounted.box;
    const bool across = mounted.kind == Kind::Row;
    bool filler = false;
    for (std::size_t i = 0; i < mounted.children.size(); ++i) {
        Mounted& child = *mounted.children[i];
        QWidget* widget = child.widget;
        if (box->indexOf(widget) != int(i)) {
            box->removeWidget(widget);
            box->insertWidget(int(i), widget);
        }
        const Length& main = across ? child.width : child.height;
        const Length& side = across ? child.height : child.width;
        const bool fills = grows(main);
        filler = filler || fills;
        int stretch = fills ? std::max(1, int(std::lround(main.value))) : 0;
        if (box->stretch(int(i)) != stretch) box->setStretch(int(i), stretch);
        QSizePolicy policy = widget->sizePolicy();
        // What does not fill keeps its preferred size: the tail spacer (or
        // a filling sibling) takes the free room, and wrapped text may still
        // grow to the height its width needs.
        auto along = fills ? QSizePolicy::Expanding
                     : main.mode == Length::Mode::Fixed ? QSizePolicy::Fixed
                                                        : QSizePolicy::Preferred;
        if (child.kind == Kind::Space && !fills) along = QSizePolicy::Fixed;
        if (across) policy.setHorizontalPolicy(along);
        else policy.setVerticalPolicy(along);
        if (policy != widget->sizePolicy()) widget->setSizePolicy(policy);
        // Across the box a child that does not fill sits where the box
        // aligns it; text keeps the full width so it wraps where it must.
        Qt::Alignment alignment;
        if (!grows(side) && !(child.kind == Kind::Text && !across && node.align == Align::Start))
            alignment = cross(node.align, across);
        if (box->itemAt(int(i))->alignment() != alignment) box->setAlignment(widget, alignment);
        if (child.kind == Kind::Text && !across) {
            auto* label = static_cast<QLabel*>(widget);
            Qt::Alignment text_alignment = cross(node.align, false) | Qt::AlignVCenter;
            if (label->alignment() != text_alignment) label->setAlignment(text_alignment);
        }
    }
    // Across the box the spacer must not be fixed: a box is no wider (a row
    // no taller) than the smallest maximum of its items, and a spacer fixed
    // at 0 would cut the box's preferred size down to its widest minimum, so
    // a group of wrapped text would be placed narrower than the width its
    // height was measured at, and its lines would run over what follows.
    const auto main_axis = filler ? QSizePolicy::Fixed : QSizePolicy::Expanding;
    mounted.tail->changeSize(0, 0, across ? main_axis : QSizePolicy::Minimum,
                             across ? QSizePolicy::Minimum : main_axis);
    // The tail's expanding policy makes Qt count the whole group as
    // expanding, so a group that does not fill would share its parent's free
    // room with the parent's tail, and its own tail would draw that share as
    // a gap after its content. A stretch gives the free room to the tail
    // (and the fillers) alone.
    const int tail = int(mounted.children.size());
    if (box->stretch(tail) != (filler ? 0 : 1)) box->setStretch(tail, filler ? 0 : 1);
    box->invalidate();
}

void Reconciler::destroy(std::unique_ptr<Mounted> mounted) {
    if (!mounted) return;
    // A signal of this widget may still be on the stack: delete it later.
    mounted->widget->hide();
    mounted->widget->setParent(nullptr);
    mounted->widget->deleteLater();
    mounted->children.clear();
}

}  // namespace tarnwick_iced::qt
