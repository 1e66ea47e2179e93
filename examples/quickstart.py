"""A first look at rozodudo: the module, its submodules and its classes."""

import rozodudo._rozodudo as rz


def main() -> None:
    print("rozodudo._rozodudo")
    for name in rz.__all__:
        sub = getattr(rz, name)
        classes = [n for n in sub.__all__ if isinstance(getattr(sub, n), type)]
        others = [n for n in sub.__all__ if n not in classes]
        print(f"  {name}: {len(classes)} classes")
        for cls_name in classes:
            cls = getattr(sub, cls_name)
            sig = cls.__text_signature__ or ""
            print(f"    {cls_name}{sig}")
        for other in others:
            print(f"    {other} = {getattr(sub, other)!r}")

    direction = rz.quorvel.PyEdgeDirection.Both
    print(f"\nenumerations: {direction!r} == {int(direction)}")
    print(f"exceptions: {rz.querying.DivisionByZeroError.__mro__[1].__name__} "
          f"<- DivisionByZeroError")


if __name__ == "__main__":
    main()
