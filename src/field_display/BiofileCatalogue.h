// The fixed catalogue of `biofile` fields the field dialog offers, in catalogue order: the order in
// which the visibility operations visit them.
#pragma once

#include <array>
#include <string_view>

namespace BiofileCatalogue {

struct Entry {
  std::string_view field;    // looked up in the table, ignoring case as the data store does
  std::string_view box;      // check box on the field dialog
  std::string_view caption;  // the box's caption
  std::string_view group;    // heading the box stands under
  bool checkedAtStart;
};

inline constexpr std::string_view kGeneral = "General Information";
inline constexpr std::string_view kStatus = "Status";
inline constexpr std::string_view kMonthly = "Monthly Presence";
inline constexpr std::string_view kLifeStage = "Life Stage Summary";
inline constexpr std::string_view kLinks = "Links";

inline constexpr std::array<Entry, 31> kEntries{{
    {"element", "bxElement", "Element", kGeneral, true},
    {"subelement", "bxSubelement", "Subelement", kGeneral, true},
    {"name", "bxName", "Name", kGeneral, true},
    {"gen_spec", "bxGen_Spec", "Genus/species", kGeneral, true},
    {"s_f", "bxS_F", "State/Federal", kStatus, true},
    {"t_e", "bxT_E", "Threatened/Endangered", kStatus, true},
    {"nhp", "bxNHP", "NHP \r\n(NationalHeritage Program)", kStatus, false},
    {"date_pub", "bxDatePub", "Date Published (NHP)", kStatus, false},
    {"conc", "bxConc", "Concentration", kGeneral, true},
    {"jan", "bxJan", "January", kMonthly, false},
    {"feb", "bxFeb", "February", kMonthly, false},
    {"mar", "bxMar", "March", kMonthly, false},
    {"apr", "bxApr", "April", kMonthly, false},
    {"may", "bxMay", "May", kMonthly, false},
    {"jun", "bxJun", "June", kMonthly, false},
    {"jul", "bxJul", "July", kMonthly, false},
    {"aug", "bxAug", "August", kMonthly, false},
    {"sep", "bxSep", "September", kMonthly, false},
    {"oct", "bxOct", "October", kMonthly, false},
    {"nov", "bxNov", "November", kMonthly, false},
    {"dec_", "bxDec", "December", kMonthly, false},
    {"breed1", "bxBreed1", "Breed1", kLifeStage, false},
    {"breed2", "bxBreed2", "Breed2", kLifeStage, false},
    {"breed3", "bxBreed3", "Breed3", kLifeStage, false},
    {"breed4", "bxBreed4", "Breed4", kLifeStage, false},
    {"breed5", "bxBreed5", "Breed5", kLifeStage, false},
    {"rarnum", "bxRARNUM", "RARNUM", kLinks, false},
    {"g_source", "bxGSource", "Geographic Source", kLinks, false},
    {"s_source", "bxSSource", "Seasonality Source", kLinks, false},
    {"breed", "bxBreed", "Breed", kLinks, false},
    {"seassum", "bxSeasonalitySum", "Seasonality Summary", kGeneral, true},
}};

}  // namespace BiofileCatalogue
