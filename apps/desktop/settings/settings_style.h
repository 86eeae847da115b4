#pragma once

class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

// Style helpers every settings page uses: the roles and card titles the settings style sheet
// and the retranslation key on.

namespace tavrin {

// Sets the "settingsRole" property; pages and cards also paint their own background. An
// already polished widget is re-polished so the new role shows at once.
void setSettingsRole(QWidget* widget, const char* role);

// The top of a settings page: its layout, title and wrapped description, whose texts the page sets
// when it retranslates.
struct SettingsPageHeader {
    QVBoxLayout* layout = nullptr;
    QLabel* title = nullptr;
    QLabel* description = nullptr;
};

// Names `page`, gives it the page role and a margin-free layout (the dialog's content pane gives
// the margins) and adds the title and description.
SettingsPageHeader beginSettingsPage(QWidget* page, const char* objectName);

// A card titled with the text of `titleId`, remembered for retranslation.
QGroupBox* createSettingsGroup(QWidget* parent, const char* titleId);

// A card on the page layout's widget with its own layout, which it returns. A card that does not
// expand keeps its natural height and is followed by a stretch.
QVBoxLayout* addSettingsGroup(QVBoxLayout* pageLayout, const char* titleId, bool expand);

// Re-titles every card below `root` in the current UI language.
void retranslateSettingsGroups(QWidget* root);

// Lays out every widget below `root` by its widget rectangle.
void prepareSettingsLayout(QWidget* root);

// Re-applies the style sheet to a widget whose status property changed.
void repolish(QWidget* widget);

}  // namespace tavrin
