"""A first look at Tovik: import the module and print its version."""

import tovik

print(f"Tovik {tovik.version()}")
