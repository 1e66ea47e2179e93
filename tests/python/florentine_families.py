"""The marriage ties of the Florentine families around 1430: a small real graph.

Fifteen families and twenty marriages (each written once, the families in the
order the pair is usually listed). Pucci, a sixteenth family of the same
study, married into none of them: it is kept apart, for the questions about a
node without edges. Wealth is in thousands of lira (1427); priorates are the
seats a family held on the city's council, unknown for four families.
"""

from rozodudo._rozodudo.quorvel import PyQuorvel

MARRIAGES = [
    ("Acciaiuoli", "Medici"),
    ("Castellani", "Peruzzi"),
    ("Castellani", "Strozzi"),
    ("Castellani", "Barbadori"),
    ("Medici", "Barbadori"),
    ("Medici", "Ridolfi"),
    ("Medici", "Tornabuoni"),
    ("Medici", "Albizzi"),
    ("Medici", "Salviati"),
    ("Salviati", "Pazzi"),
    ("Peruzzi", "Strozzi"),
    ("Peruzzi", "Bischeri"),
    ("Strozzi", "Ridolfi"),
    ("Strozzi", "Bischeri"),
    ("Ridolfi", "Tornabuoni"),
    ("Tornabuoni", "Guadagni"),
    ("Albizzi", "Ginori"),
    ("Albizzi", "Guadagni"),
    ("Bischeri", "Guadagni"),
    ("Guadagni", "Lamberteschi"),
]

UNMARRIED = "Pucci"

WEALTH = {
    "Acciaiuoli": 10, "Albizzi": 36, "Barbadori": 55, "Bischeri": 44, "Castellani": 20,
    "Ginori": 32, "Guadagni": 8, "Lamberteschi": 42, "Medici": 103, "Pazzi": 48,
    "Peruzzi": 49, "Pucci": 3, "Ridolfi": 27, "Salviati": 10, "Strozzi": 146, "Tornabuoni": 48,
}

# Barbadori, Ginori, Pazzi and Tornabuoni have no figure.
PRIORATES = {
    "Acciaiuoli": 53, "Albizzi": 65, "Bischeri": 12, "Castellani": 22, "Guadagni": 21,
    "Lamberteschi": 0, "Medici": 53, "Peruzzi": 42, "Pucci": 0, "Ridolfi": 38, "Salviati": 35,
    "Strozzi": 74,
}


def families():
    """The fifteen married families, in order of first appearance in MARRIAGES."""
    return list(dict.fromkeys(family for pair in MARRIAGES for family in pair))


def attributes(family):
    known = {"wealth": WEALTH[family]}
    if family in PRIORATES:
        known["priorates"] = PRIORATES[family]
    return known


def marriage_record(with_unmarried=False, marriages=MARRIAGES):
    """The record: one node per family, one edge per marriage, from the first family to the second.

    Each edge carries "wealth", the two families' wealth together, as a weight.
    """
    names = families() + ([UNMARRIED] if with_unmarried else [])
    return (PyQuorvel()
            .add_nodes([(family, attributes(family)) for family in names])
            .add_edges([(a, b, {"wealth": WEALTH[a] + WEALTH[b]}) for a, b in marriages]))

