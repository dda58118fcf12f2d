// Keeps the support library non-empty while it has no stand-ins of its own.
