"""App-engine package: declare an app as a class of fields and actions.

    from quorvane import action, app, slider

    @app
    class MyApp:
        count: float
        step: float = slider(min_value=0, max_value=10)

        @action
        def increment(self) -> None:
            self.count += self.step

    appdef = MyApp

``python -m quorvane read app.py MyApp`` prints the app's definition as JSON;
``python -m quorvane run ...`` runs it against a session of the GraphQL API.
"""

from .authoring import action, app, definition_of, field, html, label_from_name, slider

__version__ = "0.1.0"

__all__ = ["action", "app", "definition_of", "field", "html", "label_from_name", "slider"]
