#pragma once

#include <QLabel>

namespace pelorin {

// A one-line label that cuts its text with "…" where the label ends, rather than asking the
// window for the text's width. text() keeps the whole text, and a cut text shows whole as the
// label's tooltip.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

  // The text as drawn at the label's present width.
  QString shown_text() const;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace pelorin
