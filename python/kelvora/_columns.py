"""Column names of a batch, in the order of the batch files."""

# The 18 measured columns of a results row: time, the four process inputs, the nine states
# as measured (dissolved oxygen in percent, pH, heat in kcal/1000) and the four loop flows.
MEASURED_COLUMNS = (
    "time",
    "aeration",
    "agitator_power",
    "feed_rate",
    "feed_temperature",
    "substrate",
    "dissolved_oxygen",
    "biomass",
    "penicillin",
    "volume",
    "co2",
    "ph",
    "temperature",
    "heat",
    "acid_flow",
    "base_flow",
    "cold_water_flow",
    "hot_water_flow",
)

# A batch file's columns: the measured ones, then the fault label.
BATCH_COLUMNS = MEASURED_COLUMNS + ("fault",)
