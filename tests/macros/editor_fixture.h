#pragma once

// A macro editor window on the runner fixture's playlist model and runner, driven through the
// object names of its widgets.

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>

#include "macros/macro_editor_window.h"
#include "runner_fixture.h"

namespace macro_test {

class EditorFixture : public RunnerFixture {
public:
    EditorFixture() : window(&model, runner.get()) {}
    ~EditorFixture() {
        // The window goes before the runner and the model it follows.
        window.hide();
    }

    template <typename T = QWidget>
    T* find(const char* name) const {
        T* widget = window.findChild<T*>(QLatin1String(name));
        if (!widget) {
            qWarning("no widget named %s", name);
        }
        return widget;
    }

    void click(const char* name) const {
        QPushButton* button = find<QPushButton>(name);
        QVERIFY(button);
        QVERIFY2(button->isEnabled(), name);
        button->click();
    }

    QTableView* table() const { return find<QTableView>("macroStepTable"); }
    int currentRow() const { return table()->selectionModel()->currentIndex().row(); }
    void selectRow(int row) const { table()->selectRow(row); }
    QString message() const {
        QLabel* label = find<QLabel>("macroEditorMessage");
        return label->isHidden() ? QString() : label->text();
    }
    QWidget* panel() const { return find<QScrollArea>("macroStepDetails")->widget(); }
    template <typename T = QWidget>
    T* inPanel(const char* name) const {
        return panel()->findChild<T*>(QLatin1String(name));
    }

    // The document's macros: what every persist hands to the model.
    QList<MacroDefinition> stored() const { return model.macros(); }
    QList<MacroStep> storedSteps(int macro = 0) const { return stored().value(macro).steps; }
    QList<MacroStepType> storedTypes(int macro = 0) const {
        QList<MacroStepType> types;
        for (const MacroStep& step : storedSteps(macro)) {
            types.append(step.type);
        }
        return types;
    }

    // Puts one macro into the document; the window follows the model's signal.
    MacroDefinition setMacro(const QList<MacroStep>& steps) {
        MacroDefinition macro = macroOf(steps);
        QString error;
        if (!model.setMacros({macro}, &error)) {
            qWarning("setMacros refused: %s", qPrintable(error));
        }
        return macro;
    }

    MacroEditorWindow window;
};

}  // namespace macro_test
