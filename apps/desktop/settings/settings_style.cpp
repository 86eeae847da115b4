/*
 * Builds the common frame of settings pages and marks widgets with dynamic properties that outlive
 * their creation. One property carries the role for style sheet selectors, the other the text id
 * of a group title. A page first calls beginSettingsPage and then passes the returned layout to
 * addSettingsGroup. Later passes find the widgets through the object tree, so no registry of pages
 * or cards is needed.
 */
#include "settings/settings_style.h"

#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QGroupBox>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

namespace tavrin {

void repolish(QWidget* widget) {
    // Property selectors are matched when a widget is polished, so a changed property has no
    // visible effect until the old styling is removed and applied again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void setSettingsRole(QWidget* widget, const char* role) {
    if (!widget)
        return;
    const QString name = QString::fromLatin1(role);
    widget->setProperty("settingsRole", name);
    // A QWidget subclass does not paint a style sheet background unless this attribute is set.
    if (name == QLatin1String("page") || name == QLatin1String("card"))
        widget->setAttribute(Qt::WA_StyledBackground);
    // A widget not yet polished picks up the role at its first polish, so the extra work is
    // skipped.
    if (widget->testAttribute(Qt::WA_WState_Polished))
        repolish(widget);
}

QGroupBox* createSettingsGroup(QWidget* parent, const char* titleId) {
    auto* group = new QGroupBox(uiText(titleId), parent);
    // The id is kept rather than the text, because the translated title cannot be mapped back to
    // its id.
    group->setProperty("settingsTitleKey", QString::fromUtf8(titleId));
    return group;
}

SettingsPageHeader beginSettingsPage(QWidget* page, const char* objectName) {
    page->setObjectName(QString::fromLatin1(objectName));
    setSettingsRole(page, "page");
    SettingsPageHeader header;
    header.layout = new QVBoxLayout(page);
    header.layout->setContentsMargins(0, 0, 0, 0);
    header.layout->setSpacing(scalePx(8));
    header.title = new QLabel(page);
    setSettingsRole(header.title, "pageTitle");
    header.layout->addWidget(header.title);
    header.description = new QLabel(page);
    header.description->setWordWrap(true);
    setSettingsRole(header.description, "description");
    header.layout->addWidget(header.description);
    return header;
}

QVBoxLayout* addSettingsGroup(QVBoxLayout* pageLayout, const char* titleId, bool expand) {
    // The layout must already be installed on a widget, since that widget becomes the card's
    // parent.
    auto* group = createSettingsGroup(pageLayout->parentWidget(), titleId);
    if (!expand)
        group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* inner = new QVBoxLayout(group);
    const int margin = scalePx(16);
    inner->setContentsMargins(margin, margin, margin, margin);
    inner->setSpacing(scalePx(12));
    if (expand) {
        pageLayout->addWidget(group, 1);
    } else {
        pageLayout->addWidget(group, 0);
        pageLayout->addStretch();
    }
    return inner;
}

void retranslateSettingsGroups(QWidget* root) {
    if (!root)
        return;
    const auto groups = root->findChildren<QGroupBox*>();
    for (QGroupBox* group : groups) {
        const QByteArray key = group->property("settingsTitleKey").toString().toUtf8();
        // Group boxes made without an id have no such property and keep their title.
        if (!key.isEmpty())
            group->setTitle(uiText(key.constData()));
    }
}

void prepareSettingsLayout(QWidget* root) {
    if (!root)
        return;
    const auto widgets = root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        // Layouts then use the full widget rectangle instead of the style's adjusted one;
        // updateGeometry() makes them recompute with it.
        widget->setAttribute(Qt::WA_LayoutUsesWidgetRect);
        widget->updateGeometry();
    }
}

}  // namespace tavrin
