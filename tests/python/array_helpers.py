"""NumPy array subclasses whose elements differ from what their buffer holds, shared by the tests of
the vector arguments and of PropValue.vector."""


def array_subclasses(np):
    """(item override, iteration override, plain subclass): the first two give other elements than
    their buffer holds (42.0 for every item, 5.0 for every iterated element); the third changes
    nothing."""

    class ItemOverride(np.ndarray):
        def __getitem__(self, i):
            if isinstance(i, int) and not -len(self) <= i < len(self):
                raise IndexError(i)
            return 42.0

    class IterOverride(np.ndarray):
        def __iter__(self):
            return iter([5.0] * len(self))

    class Plain(np.ndarray):
        pass

    return ItemOverride, IterOverride, Plain
