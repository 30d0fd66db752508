"""A tour of the element types: text, HTML, slider, number, a container and two actions."""

from html import escape

from quorvane import action, app, field, html, slider


@app
class Shipping:
    """Grouped fields: shown together as one container."""

    destination: str = "Lisbon"
    weight_kg: float = field(2.5, label="Weight (kg)")


@app(title="Parcel quote")
class Showcase:
    customer: str = "Ada"
    summary: str = html("<p>Press <b>Quote</b> to price the parcel.</p>")
    discount: float = slider(min_value=0, max_value=50, default=10, label="Discount (%)")
    quantity: int = 1
    shipping: Shipping

    @action
    def quote(self) -> None:
        base = 4.0 + 1.5 * self.shipping.weight_kg
        total = base * self.quantity * (1 - self.discount / 100)
        # The names are typed by whoever uses the app: shown as text, never as markup.
        self.summary = (
            f"<p>{self.quantity} parcel(s) for <b>{escape(self.customer)}</b> to "
            f"{escape(self.shipping.destination)}: <b>{total:.2f} EUR</b></p>"
        )

    @action(label="Reset")
    def reset(self) -> None:
        self.customer = "Ada"
        self.discount = 10
        self.quantity = 1
        self.shipping.destination = "Lisbon"
        self.shipping.weight_kg = 2.5
        self.summary = "<p>Press <b>Quote</b> to price the parcel.</p>"


appdef = Showcase
